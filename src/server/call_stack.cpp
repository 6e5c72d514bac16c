// Stack traces for the recovery record. Symbolisation reads the program's own debug line tables.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <execinfo.h>

#include <boost/stacktrace/frame.hpp>
#include <cstdio>
#include <fstream>

#include "server/abnormal_stop.h"

namespace depot {
namespace {

// Gives the line_number-th line of the file (counting from 1) without its leading spaces and tabs.
// It gives empty when the file won't open, when line_number is 0, or when the line is blank.
std::string SourceLine(const std::string& file, std::size_t line_number) {
  std::ifstream source(file);
  if (!source) return {};
  std::string line;
  for (std::size_t i = 0; i < line_number && std::getline(source, line); ++i) {
  }
  std::size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : line.substr(start);
}

}  // namespace

// Drops frame 0, this function's own frame, plus `skip` more caller frames. Only the first 64
// frames are taken, so a deeper stack is cut short. For example, skip 2 with 10 frames keeps
// frames 3 to 9, which is 7 addresses.
CallStack CallStack::Capture(int skip) {
  CallStack stack;
  void* frames[64];
  int count = ::backtrace(frames, 64);
  for (int i = 1 + skip; i < count; ++i) stack.frames_.push_back(frames[i]);
  return stack;
}

std::string CallStack::Format() const {
  std::string out;
  for (void* address : frames_) {
    boost::stacktrace::frame frame(address);
    std::string file = frame.source_file();
    std::size_t line = frame.source_line();
    char address_text[32];
    std::snprintf(address_text, sizeof address_text, "%p", address);
    out.append(file.empty() ? std::string("??") : file)
        .append(":")
        .append(std::to_string(line))
        .append(" (")
        .append(address_text)
        .append(")\n");
    // The second, tab-indented line with the function name and source text appears only when both
    // file and line are known and the line can be read.
    if (!file.empty() && line > 0) {
      std::string text = SourceLine(file, line);
      if (!text.empty()) out.append("\t").append(frame.name()).append(": ").append(text).append("\n");
    }
  }
  return out;
}

}  // namespace depot
