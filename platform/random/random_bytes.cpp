/*
 * Serves random bytes by two paths: a large request goes straight to getrandom, a small one is
 * copied out of a pool that is refilled when used up. The pool is thread_local, so it needs no
 * lock.
 */
#include "platform/random/random_bytes.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace tolvaren::platform::random {

namespace {

// Fills `out` straight from the kernel.
std::optional<Error> FillFromKernel(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, so the rest is requested again.
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("reading random source: ") +
                   std::strerror(errno)};
    }
    filled += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

struct Pool {
  std::array<std::uint8_t, 4096> bytes;
  std::size_t used = 4096;  // empty until first drawn
};

}  // namespace

std::optional<Error> FillRandom(std::span<std::uint8_t> out) {
  thread_local Pool pool;
  // The limit is 4096 / 4: 1024 bytes still come from the pool, 1025 do not.
  if (out.size() > pool.bytes.size() / 4) return FillFromKernel(out);
  std::size_t done = 0;
  while (done < out.size()) {
    if (pool.used == pool.bytes.size()) {
      // On failure `used` stays at the end, so the next call refills again.
      if (auto err = FillFromKernel(pool.bytes)) return err;
      pool.used = 0;
    }
    // With 10 bytes left, a request for 16 copies 10, refills, then copies 6.
    const std::size_t n =
        std::min(out.size() - done, pool.bytes.size() - pool.used);
    std::copy_n(pool.bytes.begin() + pool.used, n, out.begin() + done);
    // Handed-out bytes are wiped, so the pool never holds what an ID showed.
    std::fill_n(pool.bytes.begin() + pool.used, n, 0);
    pool.used += n;
    done += n;
  }
  return std::nullopt;
}

}  // namespace tolvaren::platform::random
