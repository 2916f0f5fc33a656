#pragma once

#include <prometheus/registry.h>

#include <string>

namespace tolvaren::web {

/// Registers the ecosystem's *_build_info gauge on `registry`: `name`, a
/// constant 1 labeled by version, revision, branch and compiler (where Go
/// programs name their Go version), with a help text naming `program`.
void RegisterBuildInfo(prometheus::Registry& registry, const std::string& name,
                       const std::string& program);

}  // namespace tolvaren::web
