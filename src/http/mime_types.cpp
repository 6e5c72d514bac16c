/*
 * Maps file extensions to content types through a table built once, on first lookup, from the
 * system mime.types file merged with built-in web types. Text types are then given a UTF-8
 * charset. ParseMimeTypes reads the mime.types format, FileExtension takes a name's suffix, and
 * ContentTypeByExtension looks it up.
 */
#include "http/mime_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/ascii.h"

namespace depot {
namespace {

constexpr std::string_view kSystemTableFile = "/etc/mime.types";

// Served correctly even on a system without a mime.types file.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kWebTypes = {{
    {".avif", "image/avif"},       {".css", "text/css"},
    {".gif", "image/gif"},         {".htm", "text/html"},
    {".html", "text/html"},        {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},
    {".js", "text/javascript"},    {".json", "application/json"},
    {".mjs", "text/javascript"},   {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},         {".pdf", "application/pdf"},
    {".png", "image/png"},         {".svg", "image/svg+xml"},
    {".txt", "text/plain"},        {".wasm", "application/wasm"},
    {".webm", "video/webm"},       {".webp", "image/webp"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},
    {".xml", "text/xml"},          {".zip", "application/zip"},
    {".gz", "application/gzip"},   {".tar", "application/x-tar"},
}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool NamesCharset(std::string_view type) {
  // Case-insensitive search for "charset=" anywhere in the type string.
  for (std::size_t i = 0; i + 8 <= type.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < 8 && match; ++j) match = AsciiLower(type[i + j]) == "charset="[j];
    if (match) return true;
  }
  return false;
}

// Text is served as UTF-8 unless the table says otherwise.
std::string WithCharset(std::string type) {
  // Requiring more than five bytes leaves a bare "text/" alone. "text/html" becomes "text/html;
  // charset=utf-8", while "text/plain; charset=iso-8859-1" is kept as it is.
  if (type.size() > 5 && type.compare(0, 5, "text/") == 0 && !NamesCharset(type))
    type.append("; charset=utf-8");
  return type;
}

// A missing or unreadable file yields an empty string, and thus a table of built-ins only. EINTR
// is retried; any other read error stops reading and keeps what was read.
std::string ReadWholeFile(std::string_view path) {
  std::string text;
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

MimeTypeTable LoadTable() {
  MimeTypeTable table = ParseMimeTypes(ReadWholeFile(kSystemTableFile));
  // try_emplace keeps entries already read from the system file; the built-ins only fill gaps.
  for (const auto& [extension, type] : kWebTypes) table.try_emplace(std::string(extension), type);
  // The charset is added after merging, so entries from both sources get it.
  for (auto& entry : table) entry.second = WithCharset(std::move(entry.second));
  return table;
}

const MimeTypeTable& Table() {
  // A function-local static is initialised once, safely across threads; the file is read on the
  // first call and never again.
  static const MimeTypeTable table = LoadTable();
  return table;
}

}  // namespace

MimeTypeTable ParseMimeTypes(std::string_view text) {
  MimeTypeTable table;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Everything from a '#' to the end of the line is a comment.
    line = line.substr(0, line.find('#'));

    std::string_view type;
    while (!line.empty()) {
      while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
      std::size_t word_end = 0;
      while (word_end < line.size() && !IsBlank(line[word_end])) ++word_end;
      std::string_view word = line.substr(0, word_end);
      line.remove_prefix(word_end);
      if (word.empty()) break;
      if (type.empty()) {
        // "text/html html htm" adds ".html" and ".htm" for "text/html". A line whose first word
        // has no slash is skipped, and try_emplace lets the first line naming an extension win.
        if (word.find('/') == std::string_view::npos) break;  // not a type line
        type = word;
        continue;
      }
      std::string extension;
      extension.reserve(word.size() + 1);
      extension.push_back('.');
      extension.append(word);
      table.try_emplace(std::move(extension), type);
    }
  }
  return table;
}

// Scans back for the last dot after the last slash and keeps the dot: "a/b.tar.gz" gives ".gz",
// ".bashrc" gives ".bashrc", and "dir.d/file" gives an empty view.
std::string_view FileExtension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

// Tries an exact match first, then a lower-cased copy built on the stack, which is looked up only
// if lowering changed a byte, so ".PNG" finds ".png". The returned view refers to the static table
// and stays valid.
std::string_view ContentTypeByExtension(std::string_view extension) {
  if (extension.empty()) return {};
  const MimeTypeTable& table = Table();
  if (auto found = table.find(extension); found != table.end()) return found->second;

  char lower[32];
  if (extension.size() > sizeof lower) return {};  // no known extension is that long
  bool changed = false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    lower[i] = AsciiLower(extension[i]);
    changed |= lower[i] != extension[i];
  }
  if (!changed) return {};
  if (auto found = table.find(std::string_view(lower, extension.size())); found != table.end())
    return found->second;
  return {};
}

}  // namespace depot
