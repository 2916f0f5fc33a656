#pragma once

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace tolvaren::testing {

/// The known-clients gauge as the relay's metrics make it, in a registry of
/// its own.
struct ClientsGauge {
  prometheus::Registry registry;
  prometheus::Gauge& gauge = prometheus::BuildGauge()
                                 .Name("tolvaren_proxy_clients")
                                 .Help("Number of known tolvaren clients.")
                                 .Register(registry)
                                 .Add({});
};

}  // namespace tolvaren::testing
