#pragma once
// Reads a posted JSON document into the tree that gets stored. Lenient by design: a text that
// is not valid JSON, or whose top level is neither an object nor null, reads as an empty object.

#include <cstddef>
#include <string_view>

#include "json/json_document.h"

namespace depot {

// Deepest nesting accepted; the top-level object counts as one level.
inline constexpr std::size_t kMaxJsonNesting = 10000;

// The document in `text` (RFC 8259, nesting at most kMaxJsonNesting):
// - a top-level object is decoded, the last of duplicate keys winning at every level;
// - a top-level null gives null;
// - anything else, and every invalid text, gives an empty object.
// Every number becomes the nearest double, or null when it lies beyond the double range (one
// too small becomes a zero of its sign). Strings get their escapes resolved; lone surrogate
// escapes and bytes that are not well-formed UTF-8 become U+FFFD.
JsonDocument ReadPostedDocument(std::string_view text);

}  // namespace depot
