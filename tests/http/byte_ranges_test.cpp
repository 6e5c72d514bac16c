/*
 * These tests cover how a Range header is turned into byte ranges of a file of known size, how
 * Content-Range values are written, and how a multipart/byteranges reply is framed.
 * SelectByteRanges answers partial with {start, length} ranges in header order, whole file, or
 * unsatisfiable; the three parameterized groups check each answer. LayOutMultipart takes chosen
 * ranges and returns part heads and a closing string. The caller interleaves these with the file
 * slices, and content_length is empty when the total would pass 64 bits. RandomBoundary supplies
 * the boundary string.
 */
#include "http/byte_ranges.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace depot {
namespace {

// header is the Range value and size is the file length. ranges are the expected {start, length}
// pairs, in order, and are empty unless the answer is partial.
struct RangeCase {
  const char* header;
  std::uint64_t size;
  RangeAnswer answer;
  std::vector<ByteRange> ranges;
};

// Gives each parameterized case a readable name in failure output: the header and the size.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << '"' << c.header << "\" of " << c.size; }

class SelectByteRangesTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SelectByteRangesTest, SelectsWhatTheHeaderAsks) {
  const RangeCase& c = GetParam();
  const RangeSelection selection = SelectByteRanges(c.header, c.size);
  EXPECT_EQ(selection.answer, c.answer);
  EXPECT_EQ(selection.ranges, c.ranges);
}

constexpr auto kPartial = RangeAnswer::kPartial;
constexpr auto kWhole = RangeAnswer::kWholeFile;
constexpr auto kUnsatisfiable = RangeAnswer::kUnsatisfiable;

// Ends and suffixes are clamped to the file: "-10" of 100 gives {90,10}, "-200" gives {0,100}, and
// "95-200" gives {95,5}, even when the end number is too big for 64 bits. Unit name and spacing
// are lenient, and empty elements are skipped. Ranges keep header order and overlaps are not
// merged: "0-50,40-60" gives {0,51},{40,21}. An unsatisfiable range beside satisfiable ones is
// dropped: "50-59,200-300" gives only {50,10}.
INSTANTIATE_TEST_SUITE_P(
    Satisfiable, SelectByteRangesTest,
    ::testing::Values(
        RangeCase{"bytes=0-9", 100, kPartial, {{0, 10}}},
        RangeCase{"bytes=99-99", 100, kPartial, {{99, 1}}},
        RangeCase{"bytes=90-", 100, kPartial, {{90, 10}}},
        RangeCase{"bytes=-10", 100, kPartial, {{90, 10}}},
        RangeCase{"bytes=-200", 100, kPartial, {{0, 100}}},
        RangeCase{"bytes=95-200", 100, kPartial, {{95, 5}}},
        RangeCase{"bytes=0-99999999999999999999999", 100, kPartial, {{0, 100}}},
        RangeCase{"BYTES=0-1", 100, kPartial, {{0, 2}}},
        RangeCase{"bytes=0-0,-1", 100, kPartial, {{0, 1}, {99, 1}}},
        RangeCase{"bytes= 0-1 , ,\t5 - 6 ,", 100, kPartial, {{0, 2}, {5, 2}}},
        RangeCase{"bytes=20-29,0-9", 100, kPartial, {{20, 10}, {0, 10}}},
        RangeCase{"bytes=0-50,40-60", 100, kPartial, {{0, 51}, {40, 21}}},
        RangeCase{"bytes=50-59,200-300", 100, kPartial, {{50, 10}}},
        RangeCase{"bytes=-0,0-0", 100, kPartial, {{0, 1}}}));

// The whole header is unsatisfiable when every range starts at or past the end, or when any
// element is malformed, even after a valid one ("0-1,5-3"). Malformed means a reversed range, an
// extra dash, a sign, a hex prefix, a lone "-", or nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Unsatisfiable, SelectByteRangesTest,
    ::testing::Values(
        RangeCase{"bytes=100-", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=100-200,300-", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=99999999999999999999999-", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=-0", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=5-3", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=0-1,5-3", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=abc", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=1-2-3", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=-", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=+1-2", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=0x1-2", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=", 100, kUnsatisfiable, {}},
        RangeCase{"bytes=, ,", 100, kUnsatisfiable, {}}));

// The whole file is sent for another unit, a missing "=", an empty file, or ranges whose lengths
// add up to more than the file. "0-99,0-99" sums to 200 of 100. "0-,-1" sums to 100 + 1. Four full
// ranges of 2^62 sum to 2^64, which would wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    WholeFile, SelectByteRangesTest,
    ::testing::Values(
        RangeCase{"items=0-5", 100, kWhole, {}},
        RangeCase{"bytes 0-5", 100, kWhole, {}},
        RangeCase{"bytes=0-5", 0, kWhole, {}},
        RangeCase{"bytes=5-", 0, kWhole, {}},
        RangeCase{"bytes=0-99,0-99", 100, kWhole, {}},
        RangeCase{"bytes=0-,-1", 100, kWhole, {}},
        // Whole-file ranges of huge files: their sum wraps around 64 bits if counted naively.
        RangeCase{"bytes=0-,0-,0-,0-", std::uint64_t{1} << 62, kWhole, {}},
        RangeCase{"bytes=0-,0-", std::uint64_t{1} << 63, kWhole, {}},
        RangeCase{"bytes=-9223372036854775808,0-", std::uint64_t{1} << 63, kWhole, {}}));

// Builds "bytes=0-0,1-1,...," with a trailing comma, which the parser skips as an empty element.
// Each range is one distinct byte, so against a 1000-byte file only the count limit decides the
// answer.
std::string ManyRanges(int count) {
  std::string header = "bytes=";
  for (int i = 0; i < count; ++i) header += std::to_string(i) + "-" + std::to_string(i) + ",";
  return header;
}

TEST(SelectByteRanges, AcceptsUpToTheLimitOfRangesAndSendsTheWholeFileBeyondIt) {
  // Exactly kMaxByteRanges one-byte ranges are accepted and kept in order.
  const RangeSelection at_limit = SelectByteRanges(ManyRanges(kMaxByteRanges), 1000);
  EXPECT_EQ(at_limit.answer, RangeAnswer::kPartial);
  ASSERT_EQ(at_limit.ranges.size(), kMaxByteRanges);
  EXPECT_EQ(at_limit.ranges.back(), (ByteRange{kMaxByteRanges - 1, 1}));

  // One range more does not make the header unsatisfiable; the whole file is sent instead.
  const RangeSelection beyond = SelectByteRanges(ManyRanges(kMaxByteRanges + 1), 1000);
  EXPECT_EQ(beyond.answer, RangeAnswer::kWholeFile);
  EXPECT_TRUE(beyond.ranges.empty());
}

TEST(ContentRange, NamesTheRangeOrTheSizeAlone) {
  // The end is written inclusively as start + length - 1, so {0,10} of 100 becomes "bytes
  // 0-9/100".
  EXPECT_EQ(ContentRangeValue({0, 10}, 100), "bytes 0-9/100");
  EXPECT_EQ(ContentRangeValue({99, 1}, 100), "bytes 99-99/100");
  // A 10 GiB file checks that the numbers are written beyond 32 bits.
  EXPECT_EQ(ContentRangeValue({10737418240 - 1, 1}, 10737418240), "bytes 10737418239-10737418239/10737418240");
  EXPECT_EQ(UnsatisfiedRangeValue(100), "bytes */100");
}

TEST(LayOutMultipart, FramesEachPartAndCountsTheWholeBody) {
  const std::string file = "0123456789abcdefghij";
  const std::vector<ByteRange> ranges = {{0, 3}, {10, 5}};
  // The caller assembles the body by placing each part head before its slice of the file and the
  // closing string at the end.
  const MultipartLayout layout = LayOutMultipart(ranges, file.size(), "text/plain", "BOUND");

  EXPECT_EQ(layout.content_type, "multipart/byteranges; boundary=BOUND");
  ASSERT_EQ(layout.part_heads.size(), 2u);
  std::string body = layout.part_heads[0] + file.substr(0, 3) + layout.part_heads[1] +
                     file.substr(10, 5) + layout.closing;
  // Only the first head lacks a leading CRLF. Each later head and the closing begin with CRLF,
  // which ends the previous part's bytes.
  EXPECT_EQ(body,
            "--BOUND\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-2/20\r\n\r\n012"
            "\r\n--BOUND\r\nContent-Type: text/plain\r\nContent-Range: bytes 10-14/20\r\n\r\nabcde"
            "\r\n--BOUND--\r\n");
  // content_length is the exact size of the assembled body, framing included.
  EXPECT_EQ(layout.content_length, body.size());
}

TEST(LayOutMultipart, HasNoLengthWhenTheBodyWouldPassSixtyFourBits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t size;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {kMax, {{0, kMax - 10}}},                                // the framing passes the limit
      {kMax / 2 + 2, {{0, kMax / 2 + 2}, {0, kMax / 2 + 2}}},  // the file bytes do
  };
  for (const Case& c : cases)
    EXPECT_FALSE(LayOutMultipart(c.ranges, c.size, "text/plain", "BOUND").content_length) << c.size;

  const std::vector<ByteRange> quarters = {{0, kMax / 4}, {0, kMax / 4}};
  // Two ranges of max/4 plus their framing stay under the limit, so a length is given and matches
  // the sum.
  const MultipartLayout large = LayOutMultipart(quarters, kMax / 4, "", "B");
  ASSERT_TRUE(large.content_length);
  EXPECT_EQ(*large.content_length, kMax / 4 * 2 + large.part_heads[0].size() +
                                       large.part_heads[1].size() + large.closing.size());
}

TEST(RandomBoundary, IsSixtyHexDigitsAndFreshEachTime) {
  const std::string first = RandomBoundary();
  // The boundary is 60 lowercase hex digits, and two calls are expected to differ.
  ASSERT_EQ(first.size(), 60u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, RandomBoundary());
}

}  // namespace
}  // namespace depot
