/*
 * Queues password checks by the address they come from and runs them on a fixed set of threads,
 * which take the sources in turn. Check turns the caller into a waiter and Enqueue joins it to an
 * equal check, queues it or refuses it; Run later answers all waiters of a check at once. A job
 * stays in its source's list while it runs, but leaves the waiting queue first. One mutex guards
 * this state and is released for the check itself and for calling waiters.
 */
#include "web/password_pool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tolvaren {

namespace asio = boost::asio;

namespace {

// Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// passwords.
bool SameCredentials(const BasicCredentials& a, const BasicCredentials& b) {
  return a.user == b.user && a.password.size() == b.password.size() &&
         CRYPTO_memcmp(a.password.data(), b.password.data(),
                       a.password.size()) == 0;
}

}  // namespace

PasswordPool::PasswordPool(PasswordChecker& checker, Limits limits)
    : PasswordPool(
          [&checker](std::string_view user, std::string_view password) {
            return checker.Check(user, password);
          },
          limits) {}

PasswordPool::PasswordPool(CheckFn check, Limits limits)
    : check_(std::move(check)), limits_(limits) {
  // With no thread at all, queued checks would never be answered, so 0 becomes 1.
  const std::size_t n = std::max<std::size_t>(limits_.threads, 1);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
}

PasswordPool::~PasswordPool() {
  {
    // Set under the lock, or a thread that has just found nothing to do could miss the wake-up and
    // sleep on, and join would hang.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t PasswordPool::ThreadsFor(std::size_t cpus) {
  return std::clamp<std::size_t>(cpus, 1, kMaxThreads);
}

std::string PasswordPool::SourceOf(std::string_view remote_address) {
  std::string_view host = remote_address;
  if (!host.empty() && host.front() == '[') {
    // "[2001:db8::1]:443" has its ']' at 12, so 11 characters from 1 on are the address. Without a
    // ']' the rest of the text is taken.
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::string(host);
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

asio::awaitable<std::optional<bool>> PasswordPool::Check(
    std::string source, BasicCredentials credentials) {
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(std::optional<bool>)>(
      [this](auto handler, std::string source, BasicCredentials credentials) {
        // The caller resumes on its own executor, never on a checking
        // thread, and never inside the call that queued it.
        auto ex = asio::get_associated_executor(handler);
        Enqueue(std::move(source), std::move(credentials),
                Waiter([handler = std::move(handler),
                        ex](std::optional<bool> result) mutable {
                  asio::post(ex,
                             [handler = std::move(handler), result]() mutable {
                               std::move(handler)(result);
                             });
                }));
      },
      asio::use_awaitable, std::move(source), std::move(credentials));
}

void PasswordPool::Enqueue(std::string key, BasicCredentials credentials,
                           Waiter w) {
  std::unique_lock lock(mu_);
  auto [it, added] = sources_.try_emplace(key);
  Source& source = it->second;
  for (Job& job : source.jobs) {
    if (SameCredentials(job.credentials, credentials)) {
      // A full check takes no more waiters; the request then needs a place of its own under the
      // limits below.
      if (job.waiters.size() >= kMaxJoined) break;
      job.waiters.push_back(std::move(w));
      return;
    }
  }
  std::vector<Waiter> displaced;
  // The source's own bound is tested first, so a source that has reached it cannot displace
  // another's check.
  if (source.jobs.size() >= limits_.per_source ||
      (jobs_ >= limits_.max_queued && !Displace(source, displaced))) {
    // Drops the entry that try_emplace may just have made, so that refused sources do not pile up
    // in the map.
    if (source.jobs.empty()) sources_.erase(it);
    lock.unlock();
    std::move(w)(std::nullopt);
    return;
  }
  if (added) source.key = std::move(key);
  // Jobs live in a list, so this pointer stays valid while other jobs come and go.
  Job& job = source.jobs.emplace_back(std::move(credentials));
  job.waiters.push_back(std::move(w));
  source.waiting.push_back(&job);
  // A source stands in turns_ once, exactly while it has checks waiting; adding it for each check
  // would give it several turns.
  if (source.waiting.size() == 1) turns_.push_back(&source);
  ++jobs_;
  lock.unlock();
  for (Waiter& d : displaced) std::move(d)(std::nullopt);
  work_.notify_one();
}

// With every place taken, many sources flooding at once would refuse every
// newcomer. A source with fewer checks than another has waiting takes the
// newest of those instead, so that only sources at the bound of all are
// refused: a flood must come from more sources than places to lock anyone
// out.
bool PasswordPool::Displace(const Source& newcomer,
                            std::vector<Waiter>& displaced) {
  Source* victim = nullptr;
  for (auto& [key, s] : sources_) {
    // A newcomer with no jobs needs a victim with at least 2 waiting, one with 1 job at least 3.
    // The victim thus keeps a waiting check, and its place in turns_ stays valid.
    if (s.waiting.size() > newcomer.jobs.size() + 1 &&
        (victim == nullptr || s.waiting.size() > victim->waiting.size())) {
      victim = &s;
    }
  }
  if (victim == nullptr) return false;
  // Only waiting checks are taken: a running one is in use by its thread without the lock.
  Job* job = victim->waiting.back();
  victim->waiting.pop_back();
  displaced = std::move(job->waiters);
  victim->jobs.remove_if([job](const Job& j) { return &j == job; });
  --jobs_;
  return true;
}

void PasswordPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
    if (stopping_) return;
    Source* source = turns_.front();
    turns_.pop_front();
    // The job leaves the queue but not the source's list, so equal requests can still join it and
    // it counts against both limits until done.
    Job* job = source->waiting.front();
    source->waiting.pop_front();
    // Its next check waits for every other source's turn.
    if (!source->waiting.empty()) turns_.push_back(source);
    lock.unlock();
    const bool ok = check_(job->credentials.user, job->credentials.password);
    lock.lock();
    // Taken only after locking again, since requests may have joined during the check.
    std::vector<Waiter> waiters = std::move(job->waiters);
    source->jobs.remove_if([job](const Job& j) { return &j == job; });
    --jobs_;
    if (source->jobs.empty()) sources_.erase(sources_.find(source->key));
    lock.unlock();
    for (Waiter& w : waiters) std::move(w)(ok);
    lock.lock();
  }
}

}  // namespace tolvaren
