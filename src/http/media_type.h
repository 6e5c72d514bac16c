#pragma once
// Media types with parameters as Content-Type and Content-Disposition carry them (RFC 2045 with
// the RFC 2231 extensions): "multipart/form-data; boundary=x",
// "form-data; name=\"file\"; filename*=UTF-8''%E2%82%AC.txt". Pure: text in, value or error out.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace depot {

struct MediaType {
  // Lower-cased: "type/subtype", or a single token such as the disposition "form-data".
  std::string type;
  // Names lower-cased. An extended value ("name*", charset UTF-8 or US-ASCII) is decoded and
  // replaces the plain one; numbered continuations ("name*0", "name*1*"…) are joined.
  std::map<std::string, std::string, std::less<>> parameters;

  // The value of a parameter, by its lower-case name; null when absent.
  const std::string* Parameter(std::string_view name) const;
};

// Fails on a malformed type, a malformed parameter or a parameter given twice.
Result<MediaType> ParseMediaType(std::string_view text);

// The lower-cased type alone, whatever the parameters hold; empty when the type is malformed.
std::string MediaTypeName(std::string_view text);

}  // namespace depot
