#pragma once

#include <string>
#include <string_view>

namespace tolvaren::platform::version {

/// What the running program was built from, fixed at build time: the
/// project's version, the git revision and branch ("unknown" outside a git
/// checkout), who built it and when (UTC), the compiler and the platform.
struct BuildInfo {
  std::string_view version;
  std::string_view revision;
  std::string_view branch;
  std::string_view build_user;
  std::string_view build_date;  // "20060102-15:04:05"
  std::string_view compiler;    // "gcc 12.2.0"
  std::string_view platform;    // "linux/amd64"
};

/// This build's information; a constant.
const BuildInfo& Build();

/// The text of --version, in the form of Prometheus's own programs, with the
/// compiler where they show their Go version:
///   <program>, version 0.1.0 (branch: main, revision: 1a2b…)
///     build user:       user@host
///     build date:       20240101-12:00:00
///     compiler:         gcc 12.2.0
///     platform:         linux/amd64
std::string Print(std::string_view program);

/// The day of the build date, "2006-01-02": the date of a manual page.
std::string BuildDay();

namespace generated {
// Written by build_info.cmake.
extern const char kVersion[];
extern const char kRevision[];
extern const char kBranch[];
extern const char kBuildUser[];
extern const char kBuildDate[];
}  // namespace generated

}  // namespace tolvaren::platform::version
