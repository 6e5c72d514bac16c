/*
 * Tests how a request context reads form input: PostValue for url-encoded and multipart text
 * fields, and UploadedFile for multipart files. Each test builds a Request and a FakeExchange that
 * hands over the body in chunks, then queries the RequestContext and checks values, error
 * messages, size and part limits, and what debug mode prints to stdout. The fixture points TMPDIR
 * at a fresh scratch folder for each test, so TempFiles can find any temporary file left behind,
 * named or only open, and tests can require none once a request ends or fails. A successful
 * multipart parse is kept and reused; a failed one is not, and the next call parses again.
 */
#include "server/form_input.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/pipeline_mode.h"
#include "support/fake_exchange.h"
#include "http/multipart_reader.h"
#include "support/scratch_folder.h"

namespace depot {
namespace {

using testing::FakeExchange;

// This must match the boundary parameter in kMultipartType, or the parts built below would never
// be found.
constexpr std::string_view kBoundary = "XyZ";
const std::string kMultipartType = "multipart/form-data; boundary=XyZ";
const std::string kUrlEncodedType = "application/x-www-form-urlencoded";
constexpr std::size_t kMiB = std::size_t{1} << 20;

// A part with no filename, which the form keeps as a text field.
std::string TextPart(std::string_view name, std::string_view value) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"\r\n\r\n" + std::string(value) + "\r\n";
}

// `disposition_tail` follows the name: "; filename=\"a.png\"" or any other parameters.
std::string FilePart(std::string_view name, std::string_view disposition_tail, std::string_view content,
                     std::string_view extra_header = "Content-Type: application/octet-stream\r\n") {
  // The default extra header gives each file part a Content-Type. Passing other header lines here
  // replaces it, which is how the budget tests add many lines.
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"" + std::string(disposition_tail) + "\r\n" + std::string(extra_header) + "\r\n" +
         std::string(content) + "\r\n";
}

// The closing delimiter ends the form; anything after it is epilogue.
std::string Closing() { return "--" + std::string(kBoundary) + "--\r\n"; }

// Bytes that show any reordering or loss.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The letters step by 7 and shift by one more every 4096 bytes, so byte 0 is 'a', byte 1 is 'h',
  // and a block lost or moved changes the bytes that follow.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

// The whole content of an upload held in a temporary file.
std::string ReadContent(const UploadRecord& record) {
  std::string content;
  char buffer[1 << 16];
  // pread reads at an explicit offset and leaves the descriptor's own position alone, so the same
  // record can be read more than once with the same result.
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(record.file.fd(), buffer, sizeof buffer, offset);
    // A return of 0 means end of file; a negative return also stops the loop and gives what was
    // read so far.
    if (n <= 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

// The folder of an open file, from the kernel's view of the descriptor; an anonymous file shows
// as "<folder>/#<inode> (deleted)".
std::string FolderOfOpenFile(int fd) {
  std::error_code error;
  // /proc/self/fd/N is a symlink to the open file. The error_code overload does not throw, and an
  // error gives an empty folder.
  const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? std::string() : target.parent_path().string();
}

Request MakeRequest(std::string method, std::optional<std::string> content_type, std::string query = {}) {
  Request request;
  request.method = std::move(method);
  if (content_type) request.headers.Add("Content-Type", *content_type);
  // has_query is set only for a non-empty query, so the default builds a request without one.
  request.has_query = !query.empty();
  request.raw_query = std::move(query);
  return request;
}

// One request: its body arrives in chunks of `chunk` bytes.
struct FormRequest {
  // Members are constructed in declaration order, so request and fake exist before context, which
  // is built from both.
  FormRequest(Request req, std::string body, std::size_t chunk = 64 * 1024)
      : request(std::move(req)), fake(std::move(body), chunk), context(request, fake) {}
  Request request;
  FakeExchange fake;
  RequestContext context;
};

// Every test gets its own temporary folder, so that it can tell which temporary files remain.
class FormInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caller's TMPDIR is saved so TearDown can restore it, or unset it again if it was unset.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
    // Debug mode makes parse errors print the line that several tests capture.
    SetPipelineMode(PipelineMode::kDebug);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // The temporary files of the folder: its names, and the files open in it, anonymous or not.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) files.push_back(entry.path());
    // Anonymous files have no directory entry, so open descriptors are scanned too. Any descriptor
    // whose target lies directly in the scratch folder counts.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
      if (!error && target.parent_path() == scratch_.path()) files.push_back("open " + target.string());
    }
    return files;
  }

  testing::ScratchFolder scratch_{"form-test"};
  std::optional<std::string> old_tmpdir_;
};

TEST_F(FormInputTest, PostValueGivesTheFirstBodyValue) {
  // The query also holds a and q, but PostValue reads only the body.
  FormRequest exchange(MakeRequest("POST", kUrlEncodedType, "q=1&a=query"), "a=1&a=2&empty=&bad=%zz&b=x+y%21");
  struct Case {
    const char* name;
    std::string value;
    bool present;
  };
  // a is posted twice and the first value, 1, wins; + and %21 decode to a space and !. A value
  // with a bad percent escape reads as absent, and names match case-sensitively, so A is absent.
  const Case cases[] = {
      {"a", "1", true},  {"empty", "", true},  {"b", "x y!", true},
      {"q", "", false},  {"bad", "", false},   {"A", "", false},
  };
  for (const auto& c : cases) {
    // PostValue gives the value together with whether it was present.
    EXPECT_EQ(exchange.context.PostValue(c.name), std::make_pair(c.value, c.present)) << c.name;
  }
}

TEST_F(FormInputTest, UrlEncodedBodiesAreReadOnlyForPostPutAndPatch) {
  struct Case {
    std::string method;
    std::optional<std::string> content_type;
    bool read;
  };
  // The method must match exactly in upper case, while the media type matches in any letter case,
  // with or without parameters.
  const Case cases[] = {
      {"POST", kUrlEncodedType, true},
      {"PUT", kUrlEncodedType, true},
      {"PATCH", kUrlEncodedType, true},
      {"POST", "Application/X-WWW-Form-Urlencoded; charset=utf-8", true},
      {"GET", kUrlEncodedType, false},
      {"DELETE", kUrlEncodedType, false},
      {"post", kUrlEncodedType, false},
      {"POST", "text/plain", false},
      {"POST", std::nullopt, false},
  };
  for (const auto& c : cases) {
    FormRequest exchange(MakeRequest(c.method, c.content_type), "k=v");
    EXPECT_EQ(exchange.context.PostValue("k").second, c.read)
        << c.method << " " << c.content_type.value_or("(none)");
    // Whatever the body gave, it holds no multipart form.
    auto file = exchange.context.UploadedFile("k");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message, kNotMultipart);
  }
}

TEST_F(FormInputTest, UrlEncodedBodyTooLongOrCutGivesNoFields) {
  // "k=" plus kMaxUrlEncodedBody - 2 value bytes makes a body of exactly the limit, which is read.
  // One byte more and the whole body gives no fields.
  const std::string at_limit = "k=" + std::string(kMaxUrlEncodedBody - 2, 'v');
  {
    FormRequest exchange(MakeRequest("POST", kUrlEncodedType), at_limit);
    EXPECT_EQ(exchange.context.PostValue("k").first.size(), kMaxUrlEncodedBody - 2);
  }
  {
    FormRequest exchange(MakeRequest("POST", kUrlEncodedType), at_limit + "v");
    EXPECT_EQ(exchange.context.PostValue("k"), std::make_pair(std::string(), false));
  }
  {
    FormRequest exchange(MakeRequest("POST", kUrlEncodedType), "a=1&b=2&c=3");
    // The read fails after five bytes. Even a, whose pair has fully arrived by then, comes back
    // absent: a cut body gives no fields at all.
    exchange.fake.FailReadAt(5);
    EXPECT_EQ(exchange.context.PostValue("a"), std::make_pair(std::string(), false));
  }
}

TEST_F(FormInputTest, MultipartBodyIsReadOnceForFieldsAndFiles) {
  const std::string body = "preamble\r\n" + TextPart("title", "first") + TextPart("title", "second") +
                           FilePart("file", "; filename=\"photo.PNG\"", "\x89PNG data") +
                           FilePart("file", "; filename=\"other.png\"", "ignored") + Closing() + "epilogue";
  // A multipart body is read whatever the method.
  FormRequest exchange(MakeRequest("GET", kMultipartType, "title=from-query"), body, 7);

  // The first title wins and the query's title is ignored. File parts are not text fields, so
  // "file" is absent for PostValue.
  EXPECT_EQ(exchange.context.PostValue("title"), std::make_pair(std::string("first"), true));
  EXPECT_EQ(exchange.context.PostValue("file"), std::make_pair(std::string(), false));
  // The bytes consumed after the first parse. The repeated calls below must not read more, which
  // shows that the parsed form is kept.
  const std::size_t consumed = exchange.fake.body_consumed();

  auto file = exchange.context.UploadedFile("file");
  ASSERT_TRUE(file.ok()) << file.error().message;
  const UploadRecord& record = **file;
  EXPECT_EQ(record.FileName, "photo.PNG");
  EXPECT_EQ(record.memory, "\x89PNG data");
  // Nine bytes: the 0x89 byte and the eight of "PNG data".
  EXPECT_EQ(record.size, 9);
  // A file this small stays in memory and gets no temporary file.
  EXPECT_FALSE(record.InTempFile());
  ASSERT_NE(record.header.Find("Content-Type"), nullptr);
  EXPECT_EQ(*record.header.Find("Content-Type"), "application/octet-stream");
  // Header lookup ignores case: the body says Content-Disposition and the lookup uses
  // content-disposition.
  EXPECT_EQ(*record.header.Find("content-disposition"), "form-data; name=\"file\"; filename=\"photo.PNG\"");

  auto again = exchange.context.UploadedFile("file");
  ASSERT_TRUE(again.ok());
  // The second call gives the same record address, not a new parse.
  EXPECT_EQ(*again, &record);
  EXPECT_EQ(exchange.fake.body_consumed(), consumed);
  auto missing = exchange.context.UploadedFile("title");
  ASSERT_FALSE(missing.ok());
  // A text field is not a file, so asking for it as one gives kMissingFile.
  EXPECT_EQ(missing.error().message, kMissingFile);
}

TEST_F(FormInputTest, EmptyFileNameMakesATextField) {
  // The part still carries FilePart's default Content-Type, yet with an empty filename it is kept
  // as text.
  const std::string body = FilePart("doc", "; filename=\"\"", "plain words") + Closing();
  FormRequest exchange(MakeRequest("POST", kMultipartType), body);
  auto file = exchange.context.UploadedFile("doc");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, kMissingFile);
  EXPECT_EQ(exchange.context.PostValue("doc"), std::make_pair(std::string("plain words"), true));
}

TEST_F(FormInputTest, FileNameIsTheLastPathSegment) {
  // Only the segment after the last forward slash is kept, after trailing slashes are dropped, and
  // a name of only slashes becomes "/". Backslashes do not separate, spaces are kept, the extended
  // filename* form wins in either order and is percent-decoded before splitting, and numbered
  // filename*0, filename*1 pieces are joined.
  const std::pair<std::string, std::string> cases[] = {
      {"; filename=\"a/b/c.json\"", "c.json"},
      {"; filename=\"c.json/\"", "c.json"},
      {"; filename=\"a/b//\"", "b"},
      {"; filename=\"///\"", "/"},
      {"; filename=\"../../etc/passwd\"", "passwd"},
      {R"(; filename="C:\Users\me\x.png")", R"(C:\Users\me\x.png)"},
      {"; filename=\" Spaced Name.PNG \"", " Spaced Name.PNG "},
      {"; filename*=UTF-8''%E2%82%AC%2Fx.png; filename=\"plain.png\"", "x.png"},
      {"; filename=\"plain.png\"; filename*=UTF-8''%E2%82%AC.png", "\xE2\x82\xAC.png"},
      {"; filename*0=\"long\"; filename*1=\"-name.txt\"", "long-name.txt"},
  };
  for (const auto& [tail, file_name] : cases) {
    FormRequest exchange(MakeRequest("POST", kMultipartType), FilePart("f", tail, "x") + Closing());
    auto file = exchange.context.UploadedFile("f");
    ASSERT_TRUE(file.ok()) << tail << ": " << file.error().message;
    EXPECT_EQ((*file)->FileName, file_name) << tail;
  }
}

TEST_F(FormInputTest, PartsWithoutAFormDataNameAreSkipped) {
  const std::string body = "--XyZ\r\nContent-Disposition: attachment; name=\"a\"; filename=\"a.txt\"\r\n\r\nA\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; filename=\"b.txt\"\r\n\r\nB\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"c\"; name=\"d\"\r\n\r\nC\r\n"
                           "--XyZ\r\n\r\nno header at all\r\n" +
                           FilePart("e", "; filename=\"e.txt\"", "E") + Closing();
  FormRequest exchange(MakeRequest("POST", kMultipartType), body);
  // The empty name is checked as well, since the headerless part has none.
  for (const char* name : {"a", "b", "c", "d", ""}) {
    EXPECT_FALSE(exchange.context.UploadedFile(name).ok()) << name;
    EXPECT_FALSE(exchange.context.PostValue(name).second) << name;
  }
  ASSERT_TRUE(exchange.context.UploadedFile("e").ok());
}

// parts - 1 named text parts plus one headerless part make exactly `parts` parts. 1000 parts are
// read; 1001 make the whole parse fail with kMessageTooLarge, so even n0 is absent.
TEST_F(FormInputTest, ThousandPartsAreReadAndOneMoreIsRefused) {
  for (int parts : {1000, 1001}) {
    std::string body;
    for (int i = 0; i < parts - 1; ++i) {
      std::string name = "n";
      name += std::to_string(i);
      body += TextPart(name, "v");
    }
    body += "--XyZ\r\n\r\nnameless parts count too\r\n";
    body += Closing();
    FormRequest exchange(MakeRequest("POST", kMultipartType), body);
    auto file = exchange.context.UploadedFile("any");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message, parts == 1000 ? kMissingFile : kMessageTooLarge) << parts;
    EXPECT_EQ(exchange.context.PostValue("n0").second, parts == 1000) << parts;
  }
}

TEST_F(FormInputTest, BudgetsRefuseTooLargeForms) {
  const auto header_lines = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-Line: v\r\n";
    return lines;
  };
  // A large text value shared by the last two rows, so the only difference between them is whether
  // the file is one byte over kMultipartMemory.
  const std::string ten_mib_text = TextPart("t", std::string(10 * kMiB - 1024, 't'));
  struct Case {
    const char* what;
    std::string body;
    bool too_large;
  };
  // header_lines(9999) plus the part's Content-Disposition line makes 10000 header lines, which is
  // accepted; header_lines(10000) makes 10001, which is refused.
  const Case cases[] = {
      {"10000 header lines in a part", FilePart("f", "; filename=\"f\"", "x", header_lines(9999)), false},
      {"10001 header lines in a part", FilePart("f", "; filename=\"f\"", "x", header_lines(10000)), true},
      // The header values of earlier file parts use up the line budget of later parts.
      {"lines left after a file part",
       FilePart("f", "; filename=\"f\"", "x", header_lines(4999)) + TextPart("g", "y") +
           FilePart("h", "; filename=\"h\"", "z", header_lines(4999)),
       false},
      {"lines used up by a file part",
       FilePart("f", "; filename=\"f\"", "x", header_lines(5000)) +
           FilePart("h", "; filename=\"h\"", "z", header_lines(5000)),
       true},
      {"a text value over the total budget", TextPart("t", std::string(kMultipartTotalBudget, 't')), true},
      // Files held in memory count against the total budget as well; one that goes to a temporary
      // file does not.
      {"text and a file in memory over the total budget",
       ten_mib_text + FilePart("f", "; filename=\"f\"", std::string(kMultipartMemory, 'f')), true},
      {"text and a file on disk",
       ten_mib_text + FilePart("f", "; filename=\"f\"", std::string(kMultipartMemory + 1, 'f')), false},
  };
  for (const auto& c : cases) {
    // Every row is judged by UploadedFile("f"); a form that is too large fails that call whichever
    // part went over.
    FormRequest exchange(MakeRequest("POST", kMultipartType), c.body + Closing(), 256 * 1024);
    auto file = exchange.context.UploadedFile("f");
    if (c.too_large) {
      ASSERT_FALSE(file.ok()) << c.what;
      EXPECT_EQ(file.error().message, kMessageTooLarge) << c.what;
    } else {
      EXPECT_TRUE(file.ok()) << c.what << ": " << file.error().message;
    }
  }
  // No row, accepted or refused, may leave a temporary file once its exchange has gone out of
  // scope.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(FormInputTest, LargeFilesAreHeldWholeInTemporaryFiles) {
  // Neither large file is a whole number of the 100000-byte chunks used below, so part boundaries
  // fall in the middle of a read.
  const std::string first = Pattern(20 * kMiB);
  const std::string second = Pattern(20 * kMiB + 3);
  const std::string third = Pattern(1000);
  const std::string body = FilePart("a", "; filename=\"a.bin\"", first) +
                           FilePart("b", "; filename=\"b.bin\"", second) +
                           FilePart("c", "; filename=\"c.bin\"", third) + Closing();
  {
    FormRequest exchange(MakeRequest("POST", kMultipartType), body, 100 * 1000);
    auto a = exchange.context.UploadedFile("a");
    auto b = exchange.context.UploadedFile("b");
    auto c = exchange.context.UploadedFile("c");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());

    // Large files are held on disk whatever budget they count against; small ones in memory.
    // On disk means in $TMPDIR, in files that have no name there.
    EXPECT_TRUE((*a)->InTempFile());
    EXPECT_TRUE((*a)->memory.empty());
    // EXPECT_TRUE on == is used instead of EXPECT_EQ so that a failure does not print 20 MiB of
    // bytes.
    EXPECT_TRUE(ReadContent(**a) == first);
    EXPECT_TRUE((*b)->InTempFile());
    EXPECT_TRUE((*b)->memory.empty());
    EXPECT_EQ((*b)->size, static_cast<std::int64_t>(second.size()));
    EXPECT_TRUE(ReadContent(**b) == second);
    EXPECT_EQ(FolderOfOpenFile((*b)->file.fd()), scratch_.path());
    EXPECT_TRUE((*b)->file.path().empty());
    EXPECT_FALSE((*c)->InTempFile());
    EXPECT_EQ((*c)->memory, third);
    EXPECT_EQ(TempFiles().size(), 2u) << "two open files and no name";
  }
  // Once the request's scope has closed, not even an open descriptor may remain in the folder.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(FormInputTest, FailedReadsLeaveNoTemporaryFile) {
  // The read fails half a mebibyte past kMultipartMemory, when the file is already larger than
  // memory may hold.
  const std::string body = FilePart("f", "; filename=\"big.bin\"", Pattern(kMultipartMemory + kMiB)) + Closing();
  FormRequest exchange(MakeRequest("POST", kMultipartType), body);
  exchange.fake.FailReadAt(kMultipartMemory + kMiB / 2);
  auto file = exchange.context.UploadedFile("f");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "unexpected EOF");
  EXPECT_TRUE(TempFiles().empty());

  ::testing::internal::CaptureStdout();
  // The failed parse was not kept, so PostValue meets the failure again and prints it in debug
  // mode.
  EXPECT_FALSE(exchange.context.PostValue("f").second);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[DEPOT-debug] error on parse multipart form array: unexpected EOF\n");
}

// A connection that throws part-way through the body: the parse unwinds instead of returning.
class ThrowingExchange : public FakeExchange {
 public:
  // body_consumed is checked before each read, so the throw comes at the first read that starts at
  // or past throw_at_.
  ThrowingExchange(std::string body, std::size_t throw_at) : FakeExchange(std::move(body)), throw_at_(throw_at) {}
  Result<std::size_t> ReadBody(std::span<char> out) override {
    if (body_consumed() >= throw_at_) throw std::runtime_error("handler stopped");
    return FakeExchange::ReadBody(out);
  }

 private:
  std::size_t throw_at_;
};

TEST_F(FormInputTest, AbnormalStopsLeaveNoTemporaryFile) {
  const std::string body = FilePart("f", "; filename=\"big.bin\"", Pattern(kMultipartMemory + kMiB)) + Closing();
  const Request request = MakeRequest("POST", kMultipartType);
  {
    ThrowingExchange exchange(body, kMultipartMemory + kMiB / 2);
    RequestContext context(request, exchange);
    // The exception passes out of UploadedFile, and by then the temporary file for the partial
    // content must already be gone.
    EXPECT_THROW((void)context.UploadedFile("f"), std::runtime_error);
    EXPECT_TRUE(TempFiles().empty());
  }
  // Here the upload succeeds and the handler throws afterwards. The temporary file must go when
  // the context and exchange are destroyed as the try block unwinds.
  try {
    FakeExchange exchange(body);
    RequestContext context(request, exchange);
    auto file = context.UploadedFile("f");
    ASSERT_TRUE(file.ok() && (*file)->InTempFile());
    // Exactly one: the content sits in a single temporary file.
    ASSERT_EQ(TempFiles().size(), 1u);
    throw std::runtime_error("handler stopped");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(TempFiles().empty());
}

// The content is held open from the moment it is written: a cleaner that empties $TMPDIR while
// the request lasts takes nothing away from it.
TEST_F(FormInputTest, ContentInATemporaryFileOutlastsACleanedTemporaryFolder) {
  // One byte over kMultipartMemory is enough to put the content in a temporary file.
  const std::string content = Pattern(kMultipartMemory + 1);
  const std::string body = FilePart("f", "; filename=\"big.bin\"", content) + Closing();
  FormRequest exchange(MakeRequest("POST", kMultipartType), body);
  auto file = exchange.context.UploadedFile("f");
  ASSERT_TRUE(file.ok() && (*file)->InTempFile());
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) std::filesystem::remove_all(entry);
  // The kept record is returned again, and its descriptor still reads the whole content.
  auto again = exchange.context.UploadedFile("f");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(ReadContent(**again) == content);
}

// A semicolon in the query fails the first UploadedFile call with the query error, yet that call
// parses and keeps the form, so the second call succeeds. PostValue meets the same error, prints
// it in debug mode, and still returns the field.
TEST_F(FormInputTest, QueryErrorComesWithTheParseThatStoresTheForm) {
  const std::string body = TextPart("name", "n") + FilePart("file", "; filename=\"a.png\"", "png") + Closing();
  {
    FormRequest exchange(MakeRequest("POST", kMultipartType, "a=1;b=2"), body);
    auto first = exchange.context.UploadedFile("file");
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "invalid semicolon separator in query");
    auto second = exchange.context.UploadedFile("file");
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ((*second)->memory, "png");
  }
  {
    FormRequest exchange(MakeRequest("POST", kMultipartType, "a=1;b=2"), body);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(exchange.context.PostValue("name"), std::make_pair(std::string("n"), true));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[DEPOT-debug] error on parse multipart form array: invalid semicolon separator in query\n");
    EXPECT_TRUE(exchange.context.UploadedFile("file").ok());
  }
}

TEST_F(FormInputTest, FailedParsesShowInTheDebugLineAndAreNotRemembered) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string error;
  };
  // A type that is not multipart/form-data, or a bare boundary with no value, counts as not
  // multipart. A form-data type in any letter case with no boundary gives kMissingBoundary.
  const Case cases[] = {
      {std::nullopt, "x", std::string(kNotMultipart)},
      {"text/plain; boundary=XyZ", "x", std::string(kNotMultipart)},
      {"multipart/form-data; boundary", "x", std::string(kNotMultipart)},
      {"multipart/mixed; boundary=XyZ", "x", std::string(kNotMultipart)},
      {"multipart/form-data", "x", std::string(kMissingBoundary)},
      {"Multipart/Form-Data; charset=utf-8", "x", std::string(kMissingBoundary)},
  };
  for (const auto& c : cases) {
    FormRequest exchange(MakeRequest("POST", c.content_type), c.body);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(exchange.context.PostValue("x").second);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // kNotMultipart is never printed; only the other parse errors produce the debug line.
    if (c.error == kNotMultipart) EXPECT_EQ(printed, "") << c.error;
    else EXPECT_EQ(printed, "[DEPOT-debug] error on parse multipart form array: " + c.error + "\n");
    // UploadedFile reports the same error, which shows that the failure was not kept as an empty
    // form.
    auto file = exchange.context.UploadedFile("x");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message, c.error);
  }

  // A malformed body fails PostValue's parse; UploadedFile parses again on what is left of it.
  std::string broken = "--XyZ\r\nno colon\r\n\r\n";
  // The broken part is padded to 1024 bytes, the chunk size used below, so it fills the first
  // chunk exactly.
  broken.resize(1024, '.');
  const std::string body = broken + "\r\n" + FilePart("file", "; filename=\"late.txt\"", "late") + Closing();
  FormRequest exchange(MakeRequest("POST", kMultipartType), body, 1024);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(exchange.context.PostValue("file").second);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[DEPOT-debug] error on parse multipart form array: multipart: malformed header: missing colon\n");
  auto file = exchange.context.UploadedFile("file");
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ((*file)->FileName, "late.txt");
}

TEST_F(FormInputTest, DebugLineIsPrintedOnlyInTheDebugMode) {
  // Release mode silences the debug line. Debug mode is put back at the end, as SetUp left it.
  SetPipelineMode(PipelineMode::kRelease);
  // Without a boundary this would print the kMissingBoundary line in debug mode.
  FormRequest exchange(MakeRequest("POST", "multipart/form-data"), "x");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(exchange.context.PostValue("x").second);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  SetPipelineMode(PipelineMode::kDebug);
}

}  // namespace
}  // namespace depot
