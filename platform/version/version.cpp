/*
 * Gathers the facts of this build in one constant record and formats them for people. The compiler
 * and platform strings are picked by the preprocessor, and the other fields come from the
 * generated arrays. Print and BuildDay both read the record through Build, so they cannot
 * disagree.
 */
#include "platform/version/version.h"

namespace tolvaren::platform::version {

namespace {

// Two steps are needed because # does not expand its argument: with gcc 12 the outer macro first
// turns __GNUC__ into 12 and then yields "12", while the inner one alone would yield "__GNUC__".
#define TOLVAREN_STRINGIFY2(x) #x
#define TOLVAREN_STRINGIFY(x) TOLVAREN_STRINGIFY2(x)

// Clang is tested first because it defines __GNUC__ too.
constexpr const char* kCompiler =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    "gcc " TOLVAREN_STRINGIFY(__GNUC__) "." TOLVAREN_STRINGIFY(
        __GNUC_MINOR__) "." TOLVAREN_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
    "unknown";
#endif

// Operating system and architecture in the names Go (and so Prometheus's
// programs) and Debian use.
constexpr const char* kPlatform =
#if defined(__x86_64__)
    "linux/amd64";
#elif defined(__aarch64__)
    "linux/arm64";
#elif defined(__i386__)
    "linux/386";
#elif defined(__arm__)
        "linux/arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        "linux/ppc64le";
#elif defined(__s390x__)
        "linux/s390x";
#elif defined(__riscv) && __riscv_xlen == 64
        "linux/riscv64";
#else
        "linux/unknown";
#endif

}  // namespace

const BuildInfo& Build() {
  // Filled on the first call and shared by later ones. The fields are views, not copies, and the
  // generated arrays must end in a null character because their size is not known here.
  static const BuildInfo info{
      .version = generated::kVersion,
      .revision = generated::kRevision,
      .branch = generated::kBranch,
      .build_user = generated::kBuildUser,
      .build_date = generated::kBuildDate,
      .compiler = kCompiler,
      .platform = kPlatform,
  };
  return info;
}

std::string Print(std::string_view program) {
  const BuildInfo& b = Build();
  std::string out(program);
  out.append(", version ").append(b.version);
  out.append(" (branch: ").append(b.branch);
  out.append(", revision: ").append(b.revision).append(")\n");
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append("  ").append(name);
    // Pads the label to 18 characters so that the values line up: "platform:" has 9 and gets 9
    // spaces. A label must not be longer than 18, as the unsigned subtraction would wrap around.
    out.append(18 - name.size(), ' ');
    out.append(value).append("\n");
  };
  line("build user:", b.build_user);
  line("build date:", b.build_date);
  line("compiler:", b.compiler);
  line("platform:", b.platform);
  return out;
}

std::string BuildDay() {
  const std::string_view date = Build().build_date;
  // A date too short to hold year, month and day is returned unchanged; otherwise
  // "20240101-12:00:00" is cut into "2024", "01" and "01" and becomes "2024-01-01".
  if (date.size() < 8) return std::string(date);
  std::string day(date.substr(0, 4));
  day.append("-").append(date.substr(4, 2));
  day.append("-").append(date.substr(6, 2));
  return day;
}

}  // namespace tolvaren::platform::version
