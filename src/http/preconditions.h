#pragma once
// The conditional request headers of HTTP/1.1 (RFC 9110, section 13) evaluated for a file that
// has a modification time but no entity tag.

#include <cstdint>
#include <optional>
#include <string_view>

namespace depot {

// The request's conditional header values; absent headers stay empty.
struct ConditionalHeaders {
  std::optional<std::string_view> if_match = std::nullopt;
  std::optional<std::string_view> if_unmodified_since = std::nullopt;
  std::optional<std::string_view> if_none_match = std::nullopt;
  std::optional<std::string_view> if_modified_since = std::nullopt;
};

enum class PreconditionOutcome {
  kProceed,             // answer the request as usual
  kNotModified,         // 304
  kPreconditionFailed,  // 412
};

// Evaluates the conditions in the order of RFC 9110, section 13.2.2. `read_only` is true for GET
// and HEAD; `modified` is the file's modification time in whole Unix seconds.
PreconditionOutcome EvaluatePreconditions(const ConditionalHeaders& headers, bool read_only,
                                          std::int64_t modified);

// Whether an If-Modified-Since value says that the client's copy is still current: a valid date
// not older than `modified`.
bool UnmodifiedSince(std::string_view if_modified_since, std::int64_t modified);

// Whether a Range request still applies under its If-Range value (true when there is none): only
// a date equal to the modification time keeps it; an entity tag never matches.
bool RangeStillApplies(std::optional<std::string_view> if_range, std::int64_t modified);

}  // namespace depot
