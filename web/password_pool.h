#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/basic_credentials.h"
#include "web/password_checker.h"

namespace tolvaren {

/// Runs the full bcrypt check of PasswordChecker on threads of its own, so
/// that no I/O thread spends tens of milliseconds on it, and so that a flood
/// of wrong passwords from one place cannot keep new credentials from
/// another place out:
///
/// - Checks are grouped by source (the remote address; an IPv6 /64, which one
///   host usually holds whole). Each source may have `per_source` checks
///   waiting or running; past that only that source is refused.
/// - The threads take the sources in turn, one check each, so a new source
///   waits for at most one check of every other source ahead of it, however
///   many that one sent.
/// - A check of the same user and password as one that a source already has
///   waiting or running joins it: Prometheus's first burst after a restart,
///   all with the same credentials, costs one bcrypt and is refused nothing.
/// - All sources together may have `max_queued` checks waiting or running,
///   which bounds the memory a flood from many sources can take. Once all
///   are taken, a source with fewer checks than another has waiting takes
///   the newest of those, which is refused instead.
///
/// The threads run at the event loops' priority: below it, a flood's cheap
/// refusals kept the loops busy enough to starve the checks, and a new
/// password waited four times as long (bench/password-flood). Made once with
/// the relay; safe across threads.
class PasswordPool {
 public:
  static constexpr std::size_t kPerSource = 4;
  static constexpr std::size_t kMaxQueued = 256;
  static constexpr std::size_t kMaxThreads = 16;
  /// Requests that may share one check.
  static constexpr std::size_t kMaxJoined = 1024;

  struct Limits {
    std::size_t threads = 1;
    std::size_t per_source = kPerSource;
    std::size_t max_queued = kMaxQueued;
  };
  /// The check to run; blocking, called on the pool's threads.
  using CheckFn =
      std::function<bool(std::string_view user, std::string_view password)>;

  /// `checker` must outlive the pool.
  PasswordPool(PasswordChecker& checker, Limits limits);
  PasswordPool(CheckFn check, Limits limits);
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  /// Whether `credentials` pass, resuming the caller on its own executor;
  /// nullopt when refused (see the class comment). The credentials are wiped
  /// once checked. `source` is SourceOf the request's remote address.
  /// Not a coroutine: it adds no frame of its own to the caller's.
  boost::asio::awaitable<std::optional<bool>> Check(
      std::string source, BasicCredentials credentials);

  /// Threads for a process that may use `cpus` CPUs: one per CPU, at most
  /// kMaxThreads.
  static std::size_t ThreadsFor(std::size_t cpus);

  /// The source of a request from `remote_address` ("1.2.3.4:5678",
  /// "[2001:db8::1]:443"): the IPv4 address, or the IPv6 address's /64.
  static std::string SourceOf(std::string_view remote_address);

 private:
  // Resumes its caller on the caller's own executor.
  using Waiter = boost::asio::any_completion_handler<void(std::optional<bool>)>;
  struct Job {
    explicit Job(BasicCredentials c) : credentials(std::move(c)) {}
    BasicCredentials credentials;
    std::vector<Waiter> waiters;
  };
  struct Source {
    std::string key;
    std::list<Job> jobs;       // waiting or running, at most per_source
    std::deque<Job*> waiting;  // of jobs, in arrival order
  };

  void Enqueue(std::string source, BasicCredentials credentials, Waiter w);
  // REQUIRES: mu_ held.
  bool Displace(const Source& newcomer, std::vector<Waiter>& displaced);
  void Run();

  const CheckFn check_;
  const Limits limits_;

  std::mutex mu_;
  std::condition_variable work_;
  std::unordered_map<std::string, Source> sources_;  // guarded by mu_
  std::deque<Source*> turns_;  // sources with waiting jobs; guarded by mu_
  std::size_t jobs_ = 0;       // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace tolvaren
