#pragma once
// Content types by file-name extension: the system's /etc/mime.types, with a built-in table of
// the common web types for what it lacks. Loaded once, on first use, and only read afterwards.

#include <string>
#include <string_view>
#include <unordered_map>

namespace depot {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Extension with its dot (".png") to content type.
using MimeTypeTable =
    std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>>;

// Reads mime.types text: per line a type followed by its extensions without dots, blanks between,
// "#" starting a comment. An extension listed twice keeps its first type.
MimeTypeTable ParseMimeTypes(std::string_view text);

// The extension of a file name's last segment, with its dot: ".gz" for "a/b.tar.gz", "" for "a/b".
std::string_view FileExtension(std::string_view name);

// The content type for an extension (".png"), looked up as given, then in lower case; "text/*"
// types carry "; charset=utf-8" unless they name a charset. Empty when the extension is unknown.
std::string_view ContentTypeByExtension(std::string_view extension);

}  // namespace depot
