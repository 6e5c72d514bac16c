#include "base/console.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/console_writer.h"
#include "base/write_all.h"

namespace depot {
namespace {

// Lines waiting for a console that does not read; past this they are dropped and counted.
constexpr std::size_t kConsoleBacklog = 1 << 20;

// Set once by StartConsoleWriters and never destroyed, so that a line printed while the process
// exits still finds its writer.
std::atomic<ConsoleWriter*> g_stdout_writer{nullptr};
std::atomic<ConsoleWriter*> g_stderr_writer{nullptr};

void Print(std::atomic<ConsoleWriter*>& writer, int fd, std::string_view text) {
  if (ConsoleWriter* queued = writer.load(std::memory_order_acquire)) queued->Write(text);
  else static_cast<void>(WriteAll(fd, text));  // a closed console must not stop the service
}

}  // namespace

void StartConsoleWriters() {
  if (g_stdout_writer.load() != nullptr) return;
  g_stdout_writer.store(new ConsoleWriter(STDOUT_FILENO, kConsoleBacklog), std::memory_order_release);
  g_stderr_writer.store(new ConsoleWriter(STDERR_FILENO, kConsoleBacklog), std::memory_order_release);
  std::atexit([] { FlushConsole(); });
}

void PrintToStdout(std::string_view text) { Print(g_stdout_writer, STDOUT_FILENO, text); }
void PrintToStderr(std::string_view text) { Print(g_stderr_writer, STDERR_FILENO, text); }

void FlushConsole() {
  // Bounded: a console that never reads must not keep the process from ending.
  for (auto* writer : {&g_stdout_writer, &g_stderr_writer})
    if (ConsoleWriter* queued = writer->load(std::memory_order_acquire)) queued->Flush(1000);
}

}  // namespace depot
