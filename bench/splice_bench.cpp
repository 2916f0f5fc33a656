// Moving bytes from one loopback TCP connection to another, as a relay passes
// a pushed page on to its scrape: read(2)/write(2) through a fixed user-space
// buffer against splice(2) through a pipe, which keeps the bytes in the
// kernel. A producer thread fills the first connection from memory and a sink
// thread drains the second; the mover in between is what is measured: its
// throughput and its CPU per MiB (its thread's user and kernel time), beside
// the whole process's CPU per MiB (producer and sink included, since a
// splice may shift work onto the sockets' other ends).
//
// usage: tolvaren-bench-splice [--seconds=N] [--rounds=N] [--cpu=N]
//   --seconds  length of each measurement (default 3)
//   --rounds   measurements of each way, interleaved (default 3)
//   --cpu      bind the mover to this CPU (default: not bound)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tolvaren-bench-splice: %s: %s\n", what,
               std::strerror(errno));
  std::exit(1);
}

// A connected loopback pair: the connecting end and the accepted one.
struct Pair {
  int near = -1;
  int far = -1;
};

Pair connectPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    fail("listen");
  Pair pair;
  pair.near = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(pair.near, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
      0)
    fail("connect");
  pair.far = ::accept(listener, nullptr, nullptr);
  if (pair.far < 0) fail("accept");
  ::close(listener);
  int on = 1;
  ::setsockopt(pair.near, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(pair.far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return pair;
}

double threadCpuMs(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double threadSysMs(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

struct Way {
  const char* name;
  bool splice;
  std::size_t size;  // the user buffer, or the pipe's capacity
};

struct Figures {
  double mib = 0, seconds = 0, mover_ms = 0, mover_sys_ms = 0, process_ms = 0;
};

// The mover's loop: until `stop`, moves what arrives on `in` to `out`.
void move(const Way& way, int in, int out, const std::atomic<bool>& stop,
          std::uint64_t& moved) {
  if (!way.splice) {
    std::vector<char> buffer(way.size);
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const ssize_t w =
            ::write(out, buffer.data() + at, static_cast<std::size_t>(n - at));
        if (w <= 0) return;
        at += w;
      }
      moved += static_cast<std::uint64_t>(n);
    }
    return;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
  if (::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(way.size)) < 0)
    fail("F_SETPIPE_SZ");
  while (!stop.load(std::memory_order_relaxed)) {
    const ssize_t n = ::splice(in, nullptr, pipe_fds[1], nullptr, way.size,
                               SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n <= 0) break;
    for (ssize_t left = n; left > 0;) {
      const ssize_t w = ::splice(pipe_fds[0], nullptr, out, nullptr,
                                 static_cast<std::size_t>(left),
                                 SPLICE_F_MOVE | SPLICE_F_MORE);
      if (w <= 0) {
        left = 0;
        break;
      }
      left -= w;
    }
    moved += static_cast<std::uint64_t>(n);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

Figures measure(const Way& way, double seconds, int cpu) {
  Pair source = connectPair();  // producer -> mover
  Pair sink = connectPair();    // mover -> sink
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<char> page(256 << 10, 'x');
    while (!stop.load(std::memory_order_relaxed)) {
      if (::write(source.near, page.data(), page.size()) <= 0) return;
    }
  });
  std::thread drain([&] {
    std::vector<char> buffer(256 << 10);
    while (::read(sink.far, buffer.data(), buffer.size()) > 0) {
    }
  });
  Figures out;
  std::uint64_t moved = 0;
  double mover_cpu = 0, mover_sys = 0;
  const double process_before = threadCpuMs(RUSAGE_SELF);
  const auto start = Clock::now();
  std::thread mover([&] {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    const double cpu0 = threadCpuMs(RUSAGE_THREAD);
    const double sys0 = threadSysMs(RUSAGE_THREAD);
    move(way, source.far, sink.near, stop, moved);
    mover_cpu = threadCpuMs(RUSAGE_THREAD) - cpu0;
    mover_sys = threadSysMs(RUSAGE_THREAD) - sys0;
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Unblock whoever waits: the producer on a full socket, the mover on an
  // empty one, the sink at the end.
  ::shutdown(source.far, SHUT_RDWR);
  ::shutdown(source.near, SHUT_RDWR);
  mover.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(sink.near, SHUT_RDWR);
  producer.join();
  drain.join();
  out.process_ms = threadCpuMs(RUSAGE_SELF) - process_before;
  for (int fd : {source.near, source.far, sink.near, sink.far}) ::close(fd);
  out.mib = static_cast<double>(moved) / (1 << 20);
  out.mover_ms = mover_cpu;
  out.mover_sys_ms = mover_sys;
  return out;
}

std::string loadAverage() {
  char text[64] = "";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    std::fclose(f);
  }
  std::string s(text);
  // The first three fields.
  std::size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; ++i)
    at = s.find(' ', at + 1);
  return s.substr(0, at);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 3;
  int cpu = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return arg.substr(0, name.size()) == name ? argv[i] + name.size()
                                                : nullptr;
    };
    if (const char* v = value("--seconds=")) {
      seconds = std::atof(v);
    } else if (const char* v = value("--rounds=")) {
      rounds = std::atoi(v);
    } else if (const char* v = value("--cpu=")) {
      cpu = std::atoi(v);
    } else {
      std::fprintf(stderr,
                   "usage: tolvaren-bench-splice [--seconds=N] [--rounds=N] "
                   "[--cpu=N]\n");
      return 2;
    }
  }
  if (seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "tolvaren-bench-splice: bad --seconds or --rounds\n");
    return 2;
  }
  const Way ways[] = {
      {"read/write, 64 KiB buffer", false, 64 << 10},
      {"read/write, 256 KiB buffer", false, 256 << 10},
      {"splice, 64 KiB pipe", true, 64 << 10},
      {"splice, 256 KiB pipe", true, 256 << 10},
  };
  std::printf("load average at start: %s\n", loadAverage().c_str());
  std::printf("%-28s | %5s | %9s | %16s | %13s | %16s\n", "way", "round",
              "MB/s", "mover cpu ms/MiB", "of it kernel", "process ms/MiB");
  std::vector<Figures> total(std::size(ways));
  for (int round = 1; round <= rounds; ++round) {
    for (std::size_t w = 0; w < std::size(ways); ++w) {
      const Figures f = measure(ways[w], seconds, cpu);
      std::printf("%-28s | %5d | %9.0f | %16.3f | %13.3f | %16.3f\n",
                  ways[w].name, round, f.mib * 1.048576 / f.seconds,
                  f.mover_ms / f.mib, f.mover_sys_ms / f.mib,
                  f.process_ms / f.mib);
      std::fflush(stdout);
      total[w].mib += f.mib;
      total[w].seconds += f.seconds;
      total[w].mover_ms += f.mover_ms;
      total[w].mover_sys_ms += f.mover_sys_ms;
      total[w].process_ms += f.process_ms;
    }
  }
  std::printf("\nall rounds:\n");
  for (std::size_t w = 0; w < std::size(ways); ++w) {
    const Figures& f = total[w];
    std::printf("%-28s | %5s | %9.0f | %16.3f | %13.3f | %16.3f\n",
                ways[w].name, "all", f.mib * 1.048576 / f.seconds,
                f.mover_ms / f.mib, f.mover_sys_ms / f.mib,
                f.process_ms / f.mib);
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return 0;
}
