/*
 * Splits raw reply bytes into a RawReply and looks up its headers with HeaderNameEquals, where the
 * first match wins.
 */
#include "support/raw_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "http/header_fields.h"

namespace depot::testing {

const std::string* RawReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (HeaderNameEquals(key, name)) return &value;
  return nullptr;
}

std::string RawReply::HeaderOr(std::string_view name, std::string fallback) const {
  const std::string* value = Header(name);
  return value ? *value : fallback;
}

RawReply ParseRawReply(const std::string& raw) {
  RawReply reply;
  // The head ends at the first blank line; everything after its four bytes is the body, kept byte
  // for byte.
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    ADD_FAILURE() << "no complete head in: " << raw;
    return reply;
  }
  std::string_view head(raw.data(), head_end);
  reply.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // The code is the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    // Lines split at the first ": ", so a value that itself contains ": " stays whole.
    const std::size_t colon = line.find(": ");
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return reply;
}

}  // namespace depot::testing
