/*
 * Publishes the program's build data as the labels of a gauge whose value stays 1.
 */
#include "web/build_info.h"

#include <prometheus/gauge.h>

#include "platform/version/version.h"

namespace tolvaren::web {

void RegisterBuildInfo(prometheus::Registry& registry, const std::string& name,
                       const std::string& program) {
  const auto& build = platform::version::Build();
  // The registry owns the family and its gauge, so no handle is kept here; the series lasts as
  // long as the registry does.
  prometheus::BuildGauge()
      .Name(name)
      .Help(
          "A metric with a constant '1' value labeled by version, revision, "
          "branch, and compiler from which " +
          program + " was built.")
      .Register(registry)
      .Add({{"version", std::string(build.version)},
            {"revision", std::string(build.revision)},
            {"branch", std::string(build.branch)},
            {"compiler", std::string(build.compiler)}})
      .Set(1);
}

}  // namespace tolvaren::web
