/*
 * Canonicalises, compares and trims header names and values, and keeps fields in a vector in
 * insertion order. Set folds every field of a name into the first one's slot, Add appends, Remove
 * drops all matches and Find returns the first. Every lookup is a linear scan comparing names
 * without case, so a stored name that could not be canonicalised still matches.
 */
#include "http/header_fields.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace depot {
namespace {

// Bytes a header name may hold (RFC 9110 token characters).
constexpr auto kTokenByte = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

}  // namespace

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest:
// "x-FORWARDED-for" becomes "X-Forwarded-For". A non-token byte anywhere returns the input
// untouched, never a half-changed copy; an empty name gives an empty string.
std::string CanonicalHeaderName(std::string_view name) {
  std::string result(name);
  bool upper = true;
  for (char& c : result) {
    if (!kTokenByte[static_cast<unsigned char>(c)]) return std::string(name);
    if (upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    upper = c == '-';
  }
  return result;
}

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string_view TrimOptionalWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void HeaderFields::Set(std::string_view name, std::string value) {
  // Names compare without case, so an existing field is found without building the canonical form.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return HeaderNameEquals(f.name, name); });
  if (first == fields_.end()) {
    // The first insertion reserves room for a typical reply's fields, so early appends do not
    // reallocate.
    if (fields_.empty()) fields_.reserve(12);
    fields_.push_back({CanonicalHeaderName(name), std::move(value)});
    return;
  }
  // Reusing the first match's slot keeps the field where it already was in wire order; only the
  // later duplicates are erased.
  first->value = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const HeaderField& f) { return HeaderNameEquals(f.name, name); }),
                fields_.end());
}

void HeaderFields::Add(std::string_view name, std::string value) {
  fields_.push_back({CanonicalHeaderName(name), std::move(value)});
}

void HeaderFields::Remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const HeaderField& f) { return HeaderNameEquals(f.name, name); }),
                fields_.end());
}

// The pointer points into the vector, so any later Set, Add or Remove may invalidate it.
const std::string* HeaderFields::Find(std::string_view name) const {
  for (const auto& field : fields_)
    if (HeaderNameEquals(field.name, name)) return &field.value;
  return nullptr;
}

}  // namespace depot
