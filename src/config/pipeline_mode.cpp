/*
 * Keeps the process-wide pipeline mode in one atomic, turns the DEPOT_MODE text into a mode, and
 * prints debug lines only while the mode is debug. SetPipelineMode runs once before any reader
 * starts, so relaxed loads and stores are enough.
 */
#include "config/pipeline_mode.h"

#include <atomic>
#include <cstring>
#include <string>

#include "base/console.h"

namespace depot {
namespace {

// Written once at start, before any thread that reads it exists.
std::atomic<PipelineMode> g_mode{PipelineMode::kDebug};

}  // namespace

// Matching is exact and case-sensitive, so "Debug" or " release" give nullopt.
std::optional<PipelineMode> ParsePipelineMode(const char* value) {
  if (value == nullptr || *value == '\0' || std::strcmp(value, "debug") == 0)
    return PipelineMode::kDebug;
  if (std::strcmp(value, "release") == 0) return PipelineMode::kRelease;
  if (std::strcmp(value, "test") == 0) return PipelineMode::kTest;
  return std::nullopt;
}

void SetPipelineMode(PipelineMode mode) { g_mode.store(mode, std::memory_order_relaxed); }

PipelineMode CurrentPipelineMode() { return g_mode.load(std::memory_order_relaxed); }

void PrintDebugLine(std::string_view message) {
  if (!IsDebugMode()) return;
  std::string line;
  // Leaves room for the 14-byte prefix and the line end, so the appends do not reallocate.
  line.reserve(message.size() + 16);
  line.append("[DEPOT-debug] ").append(message).append("\n");
  PrintToStdout(line);
}

}  // namespace depot
