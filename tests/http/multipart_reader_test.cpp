/*
 * Drives MultipartReader through a Recorder, which implements MultipartEvents and keeps each
 * part's header fields and content as the events arrive. ReadInChunks feeds a body in pieces of a
 * chosen size, calls Finish only if every Feed succeeded, and returns the recorded parts together
 * with the first error. Most bodies are fed at many chunk sizes so that delimiters, line ends and
 * escapes fall across Feed calls. The cases cover delimiter forms, preamble and epilogue, header
 * folding and limits, quoted-printable decoding, failing events, malformed bodies, and
 * QuotedPrintableDecoder on its own.
 */
#include "http/multipart_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace depot {
namespace {

using namespace std::string_literals;

using Header = std::vector<std::pair<std::string, std::string>>;

// `ended` becomes true only in OnPartEnd, so a part whose end event never came compares unequal to
// an expected part.
struct Part {
  Header header;
  std::string content;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

// Lets gtest print parts in failure messages. Content is written raw, and a part that never ended
// is marked "unended".
std::ostream& operator<<(std::ostream& out, const Part& part) {
  out << "{";
  for (const auto& [name, value] : part.header) out << name << ": " << value << "; ";
  return out << "content=\"" << part.content << "\"" << (part.ended ? "" : " unended") << "}";
}

class Recorder : public MultipartEvents {
 public:
  explicit Recorder(HeaderLimits limits) : limits_(limits) {}

  // Consulted for each header block, so every part in one reader is held to the same limits.
  HeaderLimits NextHeaderLimits() override { return limits_; }
  // Copies the fields in the order HeaderFields::All yields them. The expected headers below show
  // names in a fixed case such as "Content-Type", and show a quoted-printable
  // Content-Transfer-Encoding field removed.
  Result<void> OnPartBegin(HeaderFields header) override {
    Part part;
    for (const auto& field : header.All()) part.header.emplace_back(field.name, field.value);
    parts.push_back(std::move(part));
    return {};
  }
  Result<void> OnPartData(std::string_view bytes) override {
    // A zero-length data event is reported as a test failure but still recorded, so the other
    // checks still run.
    if (bytes.empty()) ADD_FAILURE() << "empty data event";
    parts.back().content.append(bytes);
    // The bytes are appended before the failure is returned, so the recorded content includes the
    // event that failed.
    if (fail_on_data) return Failure{"disk full", {}};
    return {};
  }
  Result<void> OnPartEnd() override {
    parts.back().ended = true;
    return {};
  }

  std::vector<Part> parts;
  bool fail_on_data = false;

 private:
  HeaderLimits limits_;
};

struct Outcome {
  std::vector<Part> parts;
  std::optional<std::string> error;
};

// Cuts body into pieces of `chunk` bytes, with the last piece possibly shorter. A chunk larger
// than the body feeds it whole. Every body below uses the default boundary "b0und".
Outcome ReadInChunks(std::string_view body, std::size_t chunk, std::string_view boundary = "b0und",
                     HeaderLimits limits = {}) {
  Recorder recorder(limits);
  MultipartReader reader(boundary, recorder);
  Outcome outcome;
  for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
    if (auto fed = reader.Feed(body.substr(offset, chunk)); !fed) {
      outcome.error = fed.error().message;
      break;
    }
  }
  // Finish is skipped after a failed Feed, so outcome.error always holds the first failure.
  if (!outcome.error) {
    if (auto finished = reader.Finish(); !finished) outcome.error = finished.error().message;
  }
  outcome.parts = std::move(recorder.parts);
  return outcome;
}

// Sizes 1 through 13 split delimiters and line ends at many offsets, and 1 << 20 feeds each body
// in one call.
const std::size_t kChunkSizes[] = {1, 2, 3, 7, 13, 1 << 20};

TEST(MultipartReader, ReadsPartsWhereverChunksSplitThem) {
  // Content that nearly holds the delimiter, a preamble and an epilogue.
  const std::string body =
      "preamble line\r\n--b0undX not yet\r\n"
      "--b0und\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n"
      "\r\n"
      "one\r\n--b0un\r\n--b0undX\r\n--b0und-x\n--b0und\r\r\n-\r\n"
      "--b0und  \t\r\n"
      "content-disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
      "X-Two:   spaced value  \r\n"
      "X-Two: again\r\n"
      "\r\n"
      "\x00\xff\r\n\r\n"
      "\r\n--b0und-- \r\n"
      "epilogue --b0und\r\n garbage"s;
  // Every near miss stays in the first part's content: "--b0un", "--b0undX", "--b0und-x" and
  // "--b0und" followed by "\r\r\n". Only the CRLF before the real delimiter is removed. Blanks
  // after "--b0und" are allowed as padding, header values are trimmed, and repeated names are kept
  // in order. Everything after the closing delimiter is ignored, including a delimiter line inside
  // the epilogue.
  const std::vector<Part> expected = {
      {{{"Content-Disposition", "form-data; name=\"a\""}},
       "one\r\n--b0un\r\n--b0undX\r\n--b0und-x\n--b0und\r\r\n-",
       true},
      {{{"Content-Disposition", "form-data; name=\"f\"; filename=\"x.bin\""},
        {"X-Two", "spaced value"},
        {"X-Two", "again"}},
       std::string("\x00\xff\r\n\r\n", 6),
       true},
  };
  // Tries every chunk size from 1 to the whole body, so every split point between two Feed calls
  // is exercised.
  for (std::size_t chunk = 1; chunk <= body.size(); ++chunk) {
    Outcome outcome = ReadInChunks(body, chunk);
    ASSERT_FALSE(outcome.error) << "chunk " << chunk << ": " << *outcome.error;
    ASSERT_EQ(outcome.parts, expected) << "chunk " << chunk;
  }
}

TEST(MultipartReader, AcceptsTheDelimiterForms) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> contents;
  };
  // With bare line feeds, only the "\n" before a delimiter is removed, so "x" keeps its "\r\n". A
  // delimiter must begin its line, so " --b0und" stays preamble. A closing delimiter may end the
  // body with or without a line end.
  const Case cases[] = {
      {"no parts at all", "--b0und--\r\n", {}},
      {"closing delimiter without a line end", "--b0und\r\n\r\nx\r\n--b0und--", {"x"}},
      {"closing delimiter with padding at the end", "--b0und\r\n\r\nx\r\n--b0und-- \t", {"x"}},
      {"empty content", "--b0und\r\n\r\n\r\n--b0und\r\n\r\n\r\n--b0und--\r\n", {"", ""}},
      {"bare line feeds throughout", "--b0und\n\nx\r\n\n--b0und\n\ny\n--b0und--\n", {"x\r\n", "y"}},
      {"a preamble line that starts with a blank", " --b0und\r\n--b0und\r\n\r\nz\r\n--b0und--", {"z"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : kChunkSizes) {
      Outcome outcome = ReadInChunks(c.body, chunk);
      ASSERT_FALSE(outcome.error) << c.what << ", chunk " << chunk << ": " << *outcome.error;
      std::vector<std::string> contents;
      for (const Part& part : outcome.parts) contents.push_back(part.content);
      EXPECT_EQ(contents, c.contents) << c.what << ", chunk " << chunk;
    }
  }
}

TEST(MultipartReader, JoinsContinuedHeaderLines) {
  const std::string body =
      "--b0und\r\n"
      "content-type: text/plain;\r\n"
      "  charset=utf-8\r\n"
      "\tformat=flowed\r\n"
      "X-Empty:\r\n"
      "\r\n"
      "x\r\n--b0und--";
  for (std::size_t chunk : kChunkSizes) {
    Outcome outcome = ReadInChunks(body, chunk);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    ASSERT_EQ(outcome.parts.size(), 1u);
    // Lines that begin with a blank continue the previous value and are joined with one space, and
    // the lower-case name comes back as "Content-Type". For example, "text/plain;", "
    // charset=utf-8" and "\tformat=flowed" become "text/plain; charset=utf-8 format=flowed".
    EXPECT_EQ(outcome.parts[0].header,
              (Header{{"Content-Type", "text/plain; charset=utf-8 format=flowed"}, {"X-Empty", ""}}));
  }
}

TEST(MultipartReader, DecodesQuotedPrintablePartsOnly) {
  const std::string body =
      "--b0und\r\n"
      "Content-Transfer-Encoding: Quoted-Printable\r\n"
      "X-Kept: yes\r\n"
      "\r\n"
      "caf=C3=A9 =3D ok  \r\nsoft=\r\nbreak\r\n"
      "--b0und\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "caf=C3=A9\r\n"
      "--b0und--\r\n";
  for (std::size_t chunk : kChunkSizes) {
    Outcome outcome = ReadInChunks(body, chunk);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    ASSERT_EQ(outcome.parts.size(), 2u);
    EXPECT_EQ(outcome.parts[0].header, (Header{{"X-Kept", "yes"}}));
    // In the quoted-printable part, "=C3=A9" becomes two raw bytes, "=3D" becomes "=", blanks
    // before a line end are dropped, and "=\r\n" joins two lines. The part's
    // Content-Transfer-Encoding field is also removed. The base64 part keeps its field and its
    // text undecoded.
    EXPECT_EQ(outcome.parts[0].content, "caf\xC3\xA9 = ok\r\nsoftbreak") << "chunk " << chunk;
    EXPECT_EQ(outcome.parts[1].header, (Header{{"Content-Transfer-Encoding", "base64"}}));
    EXPECT_EQ(outcome.parts[1].content, "caf=C3=A9");
  }
}

TEST(MultipartReader, RefusesMalformedBodies) {
  // Other refusals: a body that has no closing delimiter, or that ends inside a header or right
  // after a delimiter. So do malformed header lines, text after any delimiter, and a change
  // between CRLF and bare line feeds once the first delimiter line has set which one is used.
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"preamble only", "just text\r\n--b0undary\r\n"},
      {"no closing delimiter", "--b0und\r\n\r\ndata"},
      {"ends right after a delimiter", "--b0und\r\n\r\ndata\r\n--b0und"},
      {"ends inside the header", "--b0und\r\nX-A: 1\r\n"},
      {"header line without a colon", "--b0und\r\nno colon here\r\n\r\nx\r\n--b0und--"},
      {"header block starts with a continuation", "--b0und\r\n folded: x\r\n\r\nx\r\n--b0und--"},
      {"blank inside a header name", "--b0und\r\nBad Name: x\r\n\r\nx\r\n--b0und--"},
      {"empty header name", "--b0und\r\n: x\r\n\r\nx\r\n--b0und--"},
      {"control byte in a header value", "--b0und\r\nX-A: a\x01z\r\n\r\nx\r\n--b0und--"},
      {"text after a delimiter", "--b0und\r\n\r\nx\r\n--b0und junk\r\n\r\ny\r\n--b0und--"},
      {"text after the closing delimiter", "--b0und\r\n\r\nx\r\n--b0und--junk\r\n"},
      {"bare line feed once lines end in CRLF", "--b0und\r\n\r\nx\r\n--b0und\n\ny\r\n--b0und--"},
      {"CRLF once lines end in a bare line feed", "--b0und\n\nx\n--b0und\r\n\ny\n--b0und--"},
  };
  for (const auto& [what, body] : cases) {
    for (std::size_t chunk : kChunkSizes) {
      EXPECT_TRUE(ReadInChunks(body, chunk).error.has_value()) << what << ", chunk " << chunk;
    }
  }
  // A boundary containing CRLF gives an error even though the body contains the delimiter line by
  // line.
  EXPECT_TRUE(ReadInChunks("--a\r\nb\r\n\r\n--a\r\nb--", 64, "a\r\nb").error.has_value());
}

TEST(MultipartReader, BoundsEachHeaderBlock) {
  struct Case {
    const char* what;
    std::string header;
    HeaderLimits limits;
    bool too_large;
  };
  const std::string long_value(5000, 'v');
  const Case cases[] = {
      {"lines at the limit", "A: 1\r\nB: 2\r\n", {.lines = 2}, false},
      {"one line over", "A: 1\r\nB: 2\r\nC: 3\r\n", {.lines = 2}, true},
      // Two names (1 byte + 200 each) and two one-byte values.
      {"bytes at the limit", "A: 1\r\nB: 2\r\n", {.bytes = 404}, false},
      {"one byte over", "A: 1\r\nB: 2\r\n", {.bytes = 403}, true},
      // The second line must fit what is left (4 bytes) before it is charged its 1 byte.
      {"a repeated name is charged once", "A: 1\r\nA: 2\r\n", {.bytes = 206}, false},
      {"a new name is charged again", "A: 1\r\nB: 2\r\n", {.bytes = 206}, true},
      {"a line longer than the budget", "A: " + long_value + "\r\n", {.bytes = 4000}, true},
  };
  for (const auto& c : cases) {
    // The header is followed by the blank line that ends the block, so only the listed fields
    // count against the limits.
    const std::string body = "--b0und\r\n" + c.header + "\r\nx\r\n--b0und--";
    for (std::size_t chunk : kChunkSizes) {
      Outcome outcome = ReadInChunks(body, chunk, "b0und", c.limits);
      if (c.too_large) {
        ASSERT_TRUE(outcome.error.has_value()) << c.what;
        // An over-limit block fails with kMessageTooLarge before OnPartBegin, so no part is
        // recorded at all.
        EXPECT_EQ(*outcome.error, kMessageTooLarge) << c.what;
        EXPECT_TRUE(outcome.parts.empty()) << c.what;
      } else {
        EXPECT_FALSE(outcome.error) << c.what << ": " << *outcome.error;
      }
    }
  }
}

TEST(MultipartReader, StopsAtAFailedEventAndIgnoresTheEpilogue) {
  Recorder recorder({});
  recorder.fail_on_data = true;
  MultipartReader reader("b0und", recorder);
  auto fed = reader.Feed("--b0und\r\n\r\nabc\r\n--b0und--\r\n");
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error().message, "disk full");
  // After an event fails, both Feed and Finish keep returning that same error and process no
  // further input.
  EXPECT_EQ(reader.Feed("more").error().message, "disk full");
  EXPECT_EQ(reader.Finish().error().message, "disk full");

  Recorder done_recorder({});
  MultipartReader done_reader("b0und", done_recorder);
  ASSERT_TRUE(done_reader.Feed("--b0und\r\n\r\nabc\r\n--b0und--\r\n").ok());
  // Once the closing delimiter is read, Done is true and later input is accepted as epilogue, even
  // text that looks like a new part.
  EXPECT_TRUE(done_reader.Done());
  EXPECT_TRUE(done_reader.Feed("--b0und\r\n\r\nnot a part").ok());
  EXPECT_TRUE(done_reader.Finish().ok());
  EXPECT_EQ(done_recorder.parts.size(), 1u);
}

TEST(QuotedPrintableDecoder, DecodesAsItStreams) {
  // Invalid escapes such as "=zz" and a cut-short "=4" pass through literally. A lone "=" at the
  // very end is dropped, as is a soft break before a line end that may have blanks in between.
  // Blanks before a line end or at the end of input are removed, while inner blanks and a bare
  // "\r" stay.
  const std::pair<std::string, std::string> cases[] = {
      {"a=3Db=3d", "a=b="},
      {"caf=C3=A9", "caf\xC3\xA9"},
      {"soft=\r\nbreak=\nhere", "softbreakhere"},
      {"padded soft= \t\r\nbreak", "padded softbreak"},
      {"trailing  \t\r\nblanks \nend", "trailing\r\nblanks\nend"},
      {"inner  blanks stay", "inner  blanks stay"},
      {"a=zz=4=", "a=zz=4"},
      {"equals= then text", "equals= then text"},
      {"bare\rcr", "bare\rcr"},
      {"ends with blanks  ", "ends with blanks"},
      {"ends with=4", "ends with=4"},
      {"=\r=", "=\r"},
      {"\xC3\xA9\x01raw", "\xC3\xA9\x01raw"},
  };
  for (const auto& [encoded, decoded] : cases) {
    // Chunks of 1 and 2 split every "=XX" escape and every "=\r\n" across Decode calls, and the
    // third size feeds the whole text at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, encoded.size()}) {
      QuotedPrintableDecoder decoder;
      std::string out;
      for (std::size_t offset = 0; offset < encoded.size(); offset += chunk)
        ASSERT_TRUE(decoder.Decode(std::string_view(encoded).substr(offset, chunk), out).ok());
      decoder.Finish(out);
      EXPECT_EQ(out, decoded) << encoded << ", chunk " << chunk;
    }
  }
  QuotedPrintableDecoder decoder;
  std::string out;
  // A run of 1 << 17 blanks with no line end makes Decode return an error.
  EXPECT_FALSE(decoder.Decode(std::string(1 << 17, ' '), out).ok());
}

}  // namespace
}  // namespace depot
