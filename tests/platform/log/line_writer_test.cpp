/*
 * Runs LineWriter against real file descriptors and checks what arrives at the other end. Two
 * tests log into a pipe that a helper thread drains, then compare the text line by line with what
 * was appended; the third writes to a temporary file and reads progress from its offset. In each
 * test the writer lives in an inner scope, because its destructor must be done with the descriptor
 * before that is closed.
 */
#include "platform/log/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvaren::platform::log {
namespace {

void RenderDropped(std::string& out, std::uint64_t dropped) {
  out = "dropped " + std::to_string(dropped) + "\n";
}

// A pipe whose read end is drained into `text` by a thread, once started.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    // The write end must go first: read sees end of file only once no write end is open, so
    // joining before that would hang.
    CloseWriteEnd();
    if (reader_) reader_->join();
    ::close(read_);
  }
  int write_end() const { return write_; }
  void StartReading() {
    reader_.emplace([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;)
        text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  // Everything written, once the writers are done.
  const std::string& Finish() {
    CloseWriteEnd();
    if (reader_) reader_->join();
    // Clears the joined thread so that the destructor, which runs later, does not join it again; a
    // second join would throw.
    reader_.reset();
    return text_;
  }

 private:
  void CloseWriteEnd() {
    if (write_ >= 0) ::close(std::exchange(write_, -1));
  }
  int read_ = -1;
  int write_ = -1;
  std::string text_;
  std::optional<std::thread> reader_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LineWriterTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  Pipe pipe;
  pipe.StartReading();
  constexpr int kThreads = 4, kLines = 3000;
  {
    LineWriter writer(pipe.write_end(), 1 << 20, RenderDropped);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = std::to_string(t) + " " + std::to_string(i) + " ";
          line.append(100, static_cast<char>('a' + t));
          line.push_back('\n');
          while (!writer.Append(line)) std::this_thread::yield();
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the destructor writes what is still waiting
  // next[t] is the index due from thread t. Threads may interleave freely, but each one's own
  // lines must count 0, 1, 2 without gap or repeat.
  std::vector<int> next(kThreads, 0);
  const auto lines = Lines(pipe.Finish());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    const std::string tail(100, static_cast<char>('a' + t));
    EXPECT_TRUE(line.ends_with(" " + tail)) << line;
  }
}

// A reader that stops reading must not stall the threads that log, nor make
// the writer hold more than its bound; what was lost is counted and said.
TEST(LineWriterTest, StalledReaderDropsLinesAndReportsThem) {
  Pipe pipe;  // not read until the end: the writer blocks once it is full
  const std::string line(99, 'x');
  int accepted = 0, dropped = 0;
  {
    LineWriter writer(pipe.write_end(), 16 << 10, RenderDropped);
    for (int i = 0; i < 20000; ++i) {
      if (writer.Append(line + "\n")) {
        ++accepted;
      } else {
        ++dropped;
      }
    }
    EXPECT_GT(dropped, 0);
    // Reading has to begin before the scope closes: the writer's destructor writes out what is
    // queued, and on a full pipe with no reader it would never return.
    pipe.StartReading();
  }
  const auto lines = Lines(pipe.Finish());
  ASSERT_FALSE(lines.empty());
  int copies = 0, reported = 0;
  for (const auto& l : lines) {
    if (l == line) {
      ++copies;
    } else {
      // Losses may be told in several reports, so their counts are summed.
      unsigned long long n = 0;
      ASSERT_EQ(std::sscanf(l.c_str(), "dropped %llu", &n), 1) << l;
      reported += static_cast<int>(n);
    }
  }
  EXPECT_EQ(copies, accepted);
  EXPECT_EQ(reported, dropped);
}

TEST(LineWriterTest, FlushReturnsOnceQueuedLinesAreWritten) {
  char path[] = "/tmp/line_writer_testXXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  {
    LineWriter writer(fd, 1 << 20, RenderDropped);
    for (int round = 1; round <= 50; ++round) {
      ASSERT_TRUE(writer.Append("0123456789\n"));
      writer.Flush();
      // Each line is 11 bytes, so after round 3 the offset must be 33. Seeking by 0 from the
      // current position reads the offset without moving it.
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), round * 11);
    }
    writer.Flush();  // nothing pending: returns at once
  }
  ::close(fd);
}

}  // namespace
}  // namespace tolvaren::platform::log
