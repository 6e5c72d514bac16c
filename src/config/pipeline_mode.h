#pragma once
// The pipeline mode (debug, release or test), chosen once at start from DEPOT_MODE, and the
// debug lines that only the debug mode prints.

#include <optional>
#include <string_view>

namespace depot {

enum class PipelineMode { kDebug, kRelease, kTest };

// unset or empty: debug; "debug", "release", "test"; anything else: nothing.
std::optional<PipelineMode> ParsePipelineMode(const char* value);

// Fixed once at start, before anything reads it.
void SetPipelineMode(PipelineMode mode);
PipelineMode CurrentPipelineMode();
inline bool IsDebugMode() { return CurrentPipelineMode() == PipelineMode::kDebug; }

// In the debug mode, writes "[DEPOT-debug] " + message + line end to standard output in one write.
void PrintDebugLine(std::string_view message);

}  // namespace depot
