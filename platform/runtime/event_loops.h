#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace tolvaren::platform::runtime {

/// The I/O threads: one io_context per thread, each run by that thread alone,
/// so what runs on a loop needs no strand and no lock against its own loop.
/// Work for another loop is posted to it. Made once at start-up and kept
/// until the threads have ended; Run, RunInBackground and Join are called
/// from one thread, Stop and the loops from any.
class EventLoops {
 public:
  explicit EventLoops(std::size_t count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t i) { return loops_[i]->io; }

  /// Runs the first loop on the calling thread and each other on a thread of
  /// its own; returns once every loop has stopped.
  void Run();
  /// Runs every loop on a thread of its own.
  void RunInBackground();
  /// Stops every loop; their threads end after the handler they are running.
  void Stop();
  /// Waits for the threads that RunInBackground or Run started.
  void Join();

 private:
  struct Loop {
    // One thread runs it: the scheduler skips waking others. (Asio's
    // UNSAFE_IO hint, which drops the reactor's per-socket lock, saved no
    // instructions per scrape here.)
    boost::asio::io_context io{1};
    // Kept until Stop, so that a loop with nothing to do yet waits for work.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
        work = boost::asio::make_work_guard(io);
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace tolvaren::platform::runtime
