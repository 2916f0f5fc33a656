#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <vector>

#include "platform/error.h"

namespace tolvaren {

/// Collects every source's families, drops those without series, merges
/// families of one name from several sources, and sorts families by name and
/// each family's series by label values. Fails with every inconsistency found
/// ("N error(s) occurred:" and one "\n* " line each): an invalid metric or
/// label name, a label value that is not UTF-8, one name with two types or
/// help texts, or one series collected twice. A source that throws counts as
/// an error too.
platform::Result<std::vector<prometheus::MetricFamily>> Gather(
    const std::vector<std::shared_ptr<const prometheus::Collectable>>& sources);

}  // namespace tolvaren
