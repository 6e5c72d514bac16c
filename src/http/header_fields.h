#pragma once
// Header fields of a request or a reply: names in canonical capitalisation, several values per
// name possible, kept in the order they were set (the order they go out on the wire).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace depot {

struct HeaderField {
  std::string name;
  std::string value;
};

// "content-type" and "Content-type" become "Content-Type". A name holding a byte that no header
// name may hold (a blank, a colon, a byte outside ASCII…) is kept as it is.
std::string CanonicalHeaderName(std::string_view name);

bool HeaderNameEquals(std::string_view a, std::string_view b);  // ignores ASCII case

// A header value or list item without the blanks and tabs around it.
std::string_view TrimOptionalWhitespace(std::string_view text);

class HeaderFields {
 public:
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);
  // The first value of the name, compared without regard to case; null when absent.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  std::span<const HeaderField> All() const { return fields_; }
  void Clear() { fields_.clear(); }
  void Reserve(std::size_t count) { fields_.reserve(count); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace depot
