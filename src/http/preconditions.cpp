/*
 * Decides whether a request on a file known only by its modification time proceeds, gets 304 or
 * gets 412. EvaluatePreconditions checks If-Match, or If-Unmodified-Since only when If-Match is
 * absent, then If-None-Match, or If-Modified-Since for reads only. Entity-tag lists match only
 * through "*", and an unparseable date drops its condition.
 */
#include "http/preconditions.h"

#include "http/header_fields.h"
#include "http/http_date.h"

namespace depot {
namespace {

// Files carry no entity tags, so of an entity-tag list only "*" (any current representation)
// can match.
bool AnyTagMatches(std::string_view list) {
  while (true) {
    // Each comma-separated element is trimmed and compared, so "\"x\", *" matches at its second
    // element.
    std::size_t comma = list.find(',');
    if (TrimOptionalWhitespace(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::int64_t> ParseDate(std::string_view text) {
  return ParseHttpDate(TrimOptionalWhitespace(text));
}

}  // namespace

bool UnmodifiedSince(std::string_view if_modified_since, std::int64_t modified) {
  auto date = ParseDate(if_modified_since);
  // Equal seconds count as unmodified: a header date of 100 with modified 100 gives true.
  return date && modified <= *date;
}

PreconditionOutcome EvaluatePreconditions(const ConditionalHeaders& headers, bool read_only,
                                          std::int64_t modified) {
  if (headers.if_match) {
    if (!AnyTagMatches(*headers.if_match)) return PreconditionOutcome::kPreconditionFailed;
  } else if (headers.if_unmodified_since) {
    // An invalid date leaves the condition out.
    auto date = ParseDate(*headers.if_unmodified_since);
    if (date && modified > *date) return PreconditionOutcome::kPreconditionFailed;
  }

  if (headers.if_none_match) {
    // "*" matches any existing file, so a read gets 304 and a write gets 412.
    if (AnyTagMatches(*headers.if_none_match))
      return read_only ? PreconditionOutcome::kNotModified
                       : PreconditionOutcome::kPreconditionFailed;
  } else if (read_only && headers.if_modified_since) {
    if (UnmodifiedSince(*headers.if_modified_since, modified))
      return PreconditionOutcome::kNotModified;
  }
  return PreconditionOutcome::kProceed;
}

bool RangeStillApplies(std::optional<std::string_view> if_range, std::int64_t modified) {
  if (!if_range) return true;
  std::string_view value = TrimOptionalWhitespace(*if_range);
  // An empty value or any entity tag, strong or weak, drops the range; a date must equal
  // `modified` exactly.
  if (value.empty() || value.front() == '"' || value.starts_with("W/")) return false;
  auto date = ParseHttpDate(value);
  return date && *date == modified;
}

}  // namespace depot
