#include "platform/log/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace tolvaren::platform::log {

namespace {

// A batch buffer above this size is released once written.
constexpr std::size_t kKeepCapacity = 256 * 1024;
// Lines come in bursts (a request logs several): the writer waits this long
// after the first line of a burst, or until this much is waiting, so that the
// burst goes out in one write and one wake-up.
constexpr auto kGather = std::chrono::milliseconds(2);
constexpr std::size_t kBatchBytes = 64 * 1024;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed log write is ignored
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t max_pending, Report report)
    : fd_(fd), max_pending_(max_pending), report_(std::move(report)) {
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool LineWriter::Append(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (pending_.size() + line.size() > max_pending_) {
      ++dropped_;
      return false;
    }
    pending_.append(line);
    // A writer at work looks again once its write is done.
    if (idle_) {
      idle_ = false;
      wake = true;
    } else if (gathering_ && pending_.size() >= kBatchBytes) {
      gathering_ = false;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
  return true;
}

void LineWriter::Flush() {
  std::unique_lock lock(mu_);
  // Lines still pending go out in the batch after the ones taken so far.
  const std::uint64_t target = queued_ + (pending_.empty() ? 0 : 1);
  if (!pending_.empty() && (idle_ || gathering_)) {
    idle_ = gathering_ = false;
    flush_ = true;
    wake_.notify_one();
  }
  drained_.wait(lock, [&] { return written_ >= target; });
}

void LineWriter::run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_.empty() && dropped_ == 0) {
      if (stop_) return;
      idle_ = true;
      wake_.wait(lock,
                 [&] { return !pending_.empty() || dropped_ != 0 || stop_; });
      idle_ = false;
      gathering_ = true;
      wake_.wait_for(lock, kGather, [&] {
        return stop_ || flush_ || pending_.size() >= kBatchBytes;
      });
      gathering_ = false;
      continue;
    }
    flush_ = false;
    batch.swap(pending_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    ++queued_;
    lock.unlock();
    if (dropped != 0) {
      std::string note;
      report_(note, dropped);
      batch.append(note);
    }
    WriteAll(fd_, batch);
    batch.clear();
    if (batch.capacity() > kKeepCapacity) std::string().swap(batch);
    lock.lock();
    ++written_;
    drained_.notify_all();
  }
}

}  // namespace tolvaren::platform::log
