/*
 * Tests ConsoleWriter writing into a pipe. One test has four threads write numbered lines at once
 * and checks that every line arrives whole and each writer's lines keep their order. The other
 * fills the pipe before the writer starts, then checks that writing still returns quickly, that
 * Flush fails while nothing reads and succeeds once a reader drains, and that lost lines are
 * reported by notices whose counts fill the gaps.
 */
#include "base/console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace depot {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = ends[0];
    write_end = ends[1];
  }
  ~Pipe() {
    CloseWrite();
    ::close(read_end);
  }
  // Closing the write end is what lets ReadAll in the reader thread see end of file; setting it to
  // -1 keeps the destructor from closing it a second time.
  void CloseWrite() {
    if (write_end != -1) ::close(write_end);
    write_end = -1;
  }
  std::string ReadAll() {
    std::string all;
    char chunk[65536];
    // Loops until read gives 0 at end of file or a negative value on error, so it returns only
    // once the write end is closed.
    for (ssize_t n; (n = ::read(read_end, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConsoleWriter, LinesOfConcurrentWritersArriveWholeAndInTheirOrder) {
  Pipe pipe;
  std::string received;
  std::thread reader([&] { received = pipe.ReadAll(); });
  {
    ConsoleWriter writer(pipe.write_end, 1 << 20);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&writer, t] {
        for (int i = 0; i < 2000; ++i) writer.Write("writer " + std::to_string(t) + " line " + std::to_string(i) + " end\n");
      });
    for (auto& thread : writers) thread.join();
    EXPECT_TRUE(writer.Flush(5000));
  }
  // The write end is closed only after the writer is destroyed; until then the reader thread
  // blocks in ReadAll and join would wait.
  pipe.CloseWrite();
  reader.join();
  int next[4] = {0, 0, 0, 0};
  const std::regex shape(R"(writer (\d) line (\d+) end)");
  for (const auto& line : Lines(received)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
    int t = std::stoi(parts[1]);
    // next[t] holds the index expected next from writer t, so a line lost or out of order fails
    // here; a line torn by another thread's bytes already failed the regex.
    EXPECT_EQ(std::stoi(parts[2]), next[t]++) << line;
  }
  for (int count : next) EXPECT_EQ(count, 2000);
}

TEST(ConsoleWriter, AnUnreadOutputNeverBlocksAndTheDroppedLinesAreCounted) {
  Pipe pipe;
  // The reader is gone: the pipe is full before the writer starts.
  int flags = ::fcntl(pipe.write_end, F_GETFL);
  ::fcntl(pipe.write_end, F_SETFL, flags | O_NONBLOCK);
  // With O_NONBLOCK the write fails instead of waiting once the pipe is full; filler counts the
  // whole lines that fit so they can be skipped in what is read later.
  int filler = 0;
  while (::write(pipe.write_end, "filler\n", 7) == 7) ++filler;
  ::fcntl(pipe.write_end, F_SETFL, flags);
  auto writer = std::make_unique<ConsoleWriter>(pipe.write_end, 16 * 1024);
  const int total = 50000;  // far more than the pipe and the backlog hold
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) writer->Write("line " + std::to_string(i) + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Nothing reads the pipe yet, so a flush limited to 100 must report failure.
  EXPECT_FALSE(writer->Flush(100));

  std::string received;
  std::thread reader([&] { received = pipe.ReadAll(); });
  EXPECT_TRUE(writer->Flush(5000));
  writer->Write("after\n");
  // Destroying the writer before closing the pipe lets the reader reach end of file only after the
  // writer is gone.
  writer.reset();
  pipe.CloseWrite();
  reader.join();

  std::vector<std::string> lines = Lines(received);
  ASSERT_GE(lines.size(), static_cast<std::size_t>(filler));
  // The filler lines come first in the pipe, ahead of anything the writer sent.
  lines.erase(lines.begin(), lines.begin() + filler);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after");
  lines.pop_back();
  // Every line either comes next in order or counts the lines dropped just before it.
  int next = 0;
  int notices = 0;
  const std::regex notice(R"(\[DEPOT\] (\d+) console lines dropped while the output was blocked)");
  for (const auto& line : lines) {
    std::smatch parts;
    if (std::regex_match(line, parts, notice)) {
      // A notice advances the expected index by the number it says was dropped, so delivered lines
      // and counted drops together must reach total with no gap.
      next += std::stoi(parts[1]);
      ++notices;
    } else {
      ASSERT_EQ(line, "line " + std::to_string(next));
      ++next;
    }
  }
  EXPECT_EQ(next, total);
  EXPECT_GE(notices, 1);
}

}  // namespace
}  // namespace depot
