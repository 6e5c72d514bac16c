/*
 * Checks EvaluatePreconditions for a file last modified at kModified, using dates one second
 * before, at and after that second, and checks RangeStillApplies for If-Range. A single
 * value-parameterized test is run over two groups of cases: state checks (If-Match,
 * If-Unmodified-Since) and cache checks (If-None-Match, If-Modified-Since). read_only marks GET or
 * HEAD requests, as the case names show.
 */
#include "http/preconditions.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http_date.h"

namespace depot {
namespace {

constexpr std::int64_t kModified = 1700000000;
// The three texts are built with FormatHttpDate at startup. Because they carry whole seconds,
// kAtModified tests the equal-second edge of each comparison.
const std::string kAtModified = FormatHttpDate(kModified);
const std::string kBefore = FormatHttpDate(kModified - 1);
const std::string kAfter = FormatHttpDate(kModified + 1);

constexpr auto kProceed = PreconditionOutcome::kProceed;
constexpr auto kNotModified = PreconditionOutcome::kNotModified;
constexpr auto kFailed = PreconditionOutcome::kPreconditionFailed;

struct ConditionCase {
  const char* what;
  ConditionalHeaders headers;
  bool read_only;
  PreconditionOutcome outcome;
};

// Lets gtest name a failing parameter by its description rather than by its bytes.
void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.what; }

class EvaluatePreconditionsTest : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(EvaluatePreconditionsTest, DecidesInTheOrderOfHttp) {
  const ConditionCase& c = GetParam();
  EXPECT_EQ(EvaluatePreconditions(c.headers, c.read_only, kModified), c.outcome) << c.what;
}

// A failing If-Match or If-Unmodified-Since gives kPreconditionFailed before any cache header is
// looked at. If-Unmodified-Since is consulted only when If-Match is absent. An If-Match tag always
// fails here and "*" always passes, while an unreadable date is ignored.
INSTANTIATE_TEST_SUITE_P(
    StateChecks, EvaluatePreconditionsTest,
    ::testing::Values(
        ConditionCase{"no conditions", {}, true, kProceed},
        ConditionCase{"If-Match any", {.if_match = "*"}, true, kProceed},
        ConditionCase{"If-Match any within a list", {.if_match = "\"a\", *"}, true, kProceed},
        ConditionCase{"If-Match a tag: files carry none", {.if_match = "\"abc\""}, true, kFailed},
        ConditionCase{"If-Match wins over a passing If-Unmodified-Since",
                      {.if_match = "\"abc\"", .if_unmodified_since = kAfter}, true, kFailed},
        ConditionCase{"If-Unmodified-Since is ignored after a passing If-Match",
                      {.if_match = "*", .if_unmodified_since = kBefore}, true, kProceed},
        ConditionCase{"unmodified since that very second", {.if_unmodified_since = kAtModified},
                      true, kProceed},
        ConditionCase{"unmodified since later", {.if_unmodified_since = kAfter}, true, kProceed},
        ConditionCase{"modified since the date", {.if_unmodified_since = kBefore}, true, kFailed},
        ConditionCase{"invalid If-Unmodified-Since is ignored",
                      {.if_unmodified_since = "yesterday"}, true, kProceed},
        ConditionCase{"a failed state check beats a cache check",
                      {.if_unmodified_since = kBefore, .if_modified_since = kAfter}, true,
                      kFailed}));

// If-None-Match "*" matches the file, giving kNotModified for read-only requests and
// kPreconditionFailed otherwise, while a tag never matches. If-Modified-Since is read only without
// If-None-Match and only for read-only requests. Any date at or after kModified, in any accepted
// form, gives kNotModified.
INSTANTIATE_TEST_SUITE_P(
    CacheChecks, EvaluatePreconditionsTest,
    ::testing::Values(
        ConditionCase{"If-None-Match any on GET", {.if_none_match = "*"}, true, kNotModified},
        ConditionCase{"If-None-Match any on another method", {.if_none_match = "*"}, false,
                      kFailed},
        ConditionCase{"If-None-Match a tag", {.if_none_match = "\"abc\""}, true, kProceed},
        ConditionCase{"If-Modified-Since is ignored beside If-None-Match",
                      {.if_none_match = "\"abc\"", .if_modified_since = kAfter}, true, kProceed},
        ConditionCase{"not modified since that very second", {.if_modified_since = kAtModified},
                      true, kNotModified},
        ConditionCase{"not modified since a later date", {.if_modified_since = kAfter}, true,
                      kNotModified},
        ConditionCase{"modified since the date", {.if_modified_since = kBefore}, true, kProceed},
        ConditionCase{"the date in the obsolete asctime form",
                      {.if_modified_since = "Tue Nov 14 22:13:20 2023"}, true, kNotModified},
        ConditionCase{"invalid If-Modified-Since is ignored", {.if_modified_since = "soon"}, true,
                      kProceed},
        ConditionCase{"If-Modified-Since applies to GET and HEAD only",
                      {.if_modified_since = kAfter}, false, kProceed}));

// The range is kept only when If-Range is absent or is a date equal to the modification second.
// Earlier or later dates, strong or weak tags, and unreadable text all drop it.
TEST(RangeStillApplies, OnlyAnExactDateKeepsTheRange) {
  EXPECT_TRUE(RangeStillApplies(std::nullopt, kModified));
  EXPECT_TRUE(RangeStillApplies(kAtModified, kModified));
  EXPECT_FALSE(RangeStillApplies(kBefore, kModified));
  EXPECT_FALSE(RangeStillApplies(kAfter, kModified));
  EXPECT_FALSE(RangeStillApplies("\"abc\"", kModified));
  EXPECT_FALSE(RangeStillApplies("W/\"abc\"", kModified));
  EXPECT_FALSE(RangeStillApplies("not a date", kModified));
}

}  // namespace
}  // namespace depot
