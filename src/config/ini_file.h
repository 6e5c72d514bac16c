#pragma once
// INI text as the settings file is written: "[section]" headers, "key = value" or "key: value"
// lines, "#" and ";" comments, quoted keys and values, "\" continuation lines, and "%(name)s"
// placeholders that are filled in when a value is read. Parsing is pure: bytes in, file out.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace depot {

struct IniKey {
  std::string name;
  std::string value;  // as written, placeholders not yet filled in
};

// One section; a name written under several headers collects the keys of all of them.
class IniSection {
 public:
  explicit IniSection(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Keys in the order they first appeared, each with the value of its last occurrence.
  const std::vector<IniKey>& keys() const { return keys_; }
  // The raw value of `key` (case-sensitive); null when the section has no such key.
  const std::string* RawValue(std::string_view key) const;

  // Adds the key, or replaces the value of an earlier key of the same name.
  void SetValue(std::string key, std::string value);
  // The next name for a key written as "-": "#1", "#2"… per section.
  std::string NextNumberedKey();

 private:
  std::string name_;
  std::vector<IniKey> keys_;
  std::map<std::string, std::size_t, std::less<>> index_;
  int numbered_keys_ = 0;
};

class IniFile {
 public:
  // Keys before the first header land here, and placeholders fall back to it.
  static constexpr std::string_view kDefaultSection = "DEFAULT";

  IniFile();  // holds just an empty default section

  // The section of that exact name (case-sensitive, not trimmed); null when there is none.
  const IniSection* Section(std::string_view name) const;
  const std::vector<IniSection>& sections() const { return sections_; }
  // The section of that name, made empty at the end if it does not exist yet.
  IniSection& SectionForWriting(std::string_view name);

  // The value of `key` in `section` with its placeholders filled in: the first "%(name)s" is
  // looked up in the same section (unless it names `key` itself), then in the default section,
  // and every copy of it is replaced by that raw value; then again on the result, up to 99
  // times. A name found nowhere stops the filling and stays as written. Nothing when the
  // section or the key is missing.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

 private:
  std::vector<IniSection> sections_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Parses the whole text. Failures carry the texts the settings loader prints, such as
// "key-value delimiter not found: HttpPort\n" (the offending line from its first non-blank on,
// line end included).
Result<IniFile> ParseIniFile(std::string_view bytes);

}  // namespace depot
