/*
 * Keeps response header fields as an ordered list of name and value pairs, with names stored in
 * canonical form. Set overwrites the first field of that canonical name and drops any later ones.
 * Add appends and keeps duplicates. Find and Remove compare names ASCII case-insensitively, so
 * they also reach names that were stored unchanged because they held a non-token byte.
 */
#include "service/header_fields.h"

#include <algorithm>

namespace depot {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// ASCII only: bytes outside "A" to "Z", UTF-8 included, pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string result(name);
  // A name with any non-token byte, such as a space or a colon, is kept exactly as given.
  for (char c : result)
    if (!IsTokenByte(static_cast<unsigned char>(c))) return result;
  bool upper = true;
  for (char& c : result) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A letter is uppercased at the start and after each "-", and lowered elsewhere:
    // "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return result;
}

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

void HeaderFields::Set(std::string_view name, std::string value) {
  std::string canonical = CanonicalHeaderName(name);
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return f.name == canonical; });
  if (first == fields_.end()) {
    fields_.push_back({std::move(canonical), std::move(value)});
    return;
  }
  first->value = std::move(value);
  // The first field keeps its place in the list; only the later duplicates are removed.
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const HeaderField& f) { return f.name == canonical; }),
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

const std::string* HeaderFields::Find(std::string_view name) const {
  for (const auto& field : fields_)
    if (HeaderNameEquals(field.name, name)) return &field.value;
  return nullptr;
}

}  // namespace depot
