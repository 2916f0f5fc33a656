/*
 * Runs one io_context per thread, each with a work guard that keeps it running until Stop even
 * when idle.
 */
#include "platform/runtime/event_loops.h"

namespace tolvaren::platform::runtime {

EventLoops::EventLoops(std::size_t count) {
  if (count == 0) count = 1;
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() {
  // Stop comes first: Join would otherwise wait for loops that their guards keep running.
  Stop();
  Join();
}

void EventLoops::Run() {
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads_.emplace_back([&io = loops_[i]->io] { io.run(); });
  loops_[0]->io.run();
  Join();
}

void EventLoops::RunInBackground() {
  for (auto& loop : loops_)
    threads_.emplace_back([&io = loop->io] { io.run(); });
}

void EventLoops::Stop() {
  for (auto& loop : loops_) loop->io.stop();
}

void EventLoops::Join() {
  for (auto& t : threads_) t.join();
  // Cleared so that a later Join, such as the destructor's, joins no thread twice.
  threads_.clear();
}

}  // namespace tolvaren::platform::runtime
