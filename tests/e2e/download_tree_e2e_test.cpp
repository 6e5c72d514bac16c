// The read-only download tree end to end, spoken to as browsers and download tools do.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/http_client.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

namespace fs = std::filesystem;

// Builds repeatable test bytes: byte i is (i*7 + i/251) % 256, so i=1 gives 7 and i=251 gives
// (1757+1)%256 = 222. Because of the i/251 term, bytes 256 apart differ, so a range served from
// the wrong offset cannot compare equal by chance. Calling it again with the same size yields
// exactly the bytes stored as data.bin.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

class DownloadTreeTest : public ::testing::Test {
 protected:
  // Writes the whole tree once, before the suite's first test, into the server's own folder.
  // conf/secret.txt sits beside download/ so the escape tests have a real file to reach for. The
  // empty folder has neither an index nor entries.
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    const fs::path root = server_->dir() / "download";
    // The eight-byte PNG signature followed by 1000 pattern bytes.
    WriteFile(root / "files/img/202401/x.png", std::string("\x89PNG\r\n\x1a\n", 8) + Pattern(1000));
    WriteFile(root / "files/data.bin", Pattern(100000));
    WriteFile(root / "files/noext", "plain words and nothing else\n");
    WriteFile(root / "files/page", "<!DOCTYPE html><title>x</title>");
    WriteFile(root / "site/index.html", "<p>home</p>");
    WriteFile(server_->dir() / "conf/secret.txt", "outside");
    fs::create_directories(root / "empty");
  }
  // Stops the shared server after the last test, so every test of the suite talks to the one
  // process.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static ServerProcess* server_;
};
ServerProcess* DownloadTreeTest::server_ = nullptr;

TEST_F(DownloadTreeTest, FilesComeBackWithTypeLengthAndCrossOriginHeaders) {
  HttpResponse png = Fetch(port(), "GET", "/download/files/img/202401/x.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, ReadFile(server_->dir() / "download/files/img/202401/x.png"));
  EXPECT_EQ(*png.Header("Content-Type"), "image/png");
  EXPECT_EQ(*png.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(*png.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(*png.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(png.Header("Last-Modified"), nullptr);
  // Content-Length must match the bytes actually received, not only the file on disk.
  EXPECT_EQ(*png.Header("Content-Length"), std::to_string(png.body.size()));

  // These names have no extension, so their type is expected to come from their content: plain
  // text, a doctype and binary bytes map to the three types below.
  EXPECT_EQ(*Fetch(port(), "GET", "/download/files/noext").Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*Fetch(port(), "GET", "/download/files/page").Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(*Fetch(port(), "GET", "/download/files/data.bin").Header("Content-Type"), "application/octet-stream");
}

// Locations are relative to the request's folder and keep any query. A folder named without its
// slash points to "name/", an index page points to its folder "./", and a file named with a
// trailing slash points back to "../name".
TEST_F(DownloadTreeTest, RedirectsAreRelativeAndKeepTheQuery) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {{"/download/files", "files/"},
               {"/download/files?x=1", "files/?x=1"},
               {"/download/site/index.html", "./"},
               {"/download/files/noext/", "../noext"}};
  for (const auto& c : cases) {
    HttpResponse response = Fetch(port(), "GET", c.target);
    EXPECT_EQ(response.status, 301) << c.target;
    ASSERT_NE(response.Header("Location"), nullptr) << c.target;
    EXPECT_EQ(*response.Header("Location"), c.location);
  }
}

TEST_F(DownloadTreeTest, FoldersServeTheirIndexOrTheEmptyListing) {
  HttpResponse index = Fetch(port(), "GET", "/download/site/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>home</p>");

  // The tree root has no index.html, so it answers 404 with a listing page whose pre block is
  // empty and shows no entries.
  HttpResponse listing = Fetch(port(), "GET", "/download/");
  EXPECT_EQ(listing.status, 404);
  EXPECT_EQ(listing.body, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
  EXPECT_EQ(*listing.Header("Content-Type"), "text/html; charset=utf-8");
  ASSERT_NE(listing.Header("Last-Modified"), nullptr);
  // A folder reply also carries Last-Modified, and sending that value back as If-Modified-Since
  // yields 304.
  HttpResponse fresh = Fetch(port(), "GET", "/download/", {{"If-Modified-Since", *listing.Header("Last-Modified")}});
  EXPECT_EQ(fresh.status, 304);
}

TEST_F(DownloadTreeTest, MissingNamesAndEscapesGetAnEmptyNotFound) {
  // The targets are a missing name, a dotted path, percent-encoded dots in either case, an encoded
  // slash and a doubled slash. Each must look exactly like a missing file: 404 with an empty body.
  for (const char* target : {"/download/missing.png", "/download/../conf/secret.txt",
                             "/download/%2e%2e/conf/secret.txt", "/download/%2E%2E%2Fconf/secret.txt",
                             "/download//../../conf/secret.txt"}) {
    HttpResponse response = Fetch(port(), "GET", target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "") << target;
  }
}

// Stored files come from anyone: no reply of the tree may let a browser sniff one into HTML or
// run its script in depot's origin, whatever the status.
TEST_F(DownloadTreeTest, EveryReplyOfTheTreeForbidsSniffingAndScript) {
  // Written after the server started, so the tree is expected to serve files added while it runs.
  WriteFile(server_->dir() / "download/files/drawing.svg",
            "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>document.cookie</script></svg>");
  // HEAD is enough to learn the Last-Modified values that the 304 cases send back.
  const std::string modified = *Fetch(port(), "HEAD", "/download/files/data.bin").Header("Last-Modified");
  const std::string folder_modified = *Fetch(port(), "GET", "/download/empty/").Header("Last-Modified");
  struct Case {
    const char* method;
    const char* target;
    std::vector<Header> headers;
    int status;
  } cases[] = {
      {"GET", "/download/files/drawing.svg", {}, 200},
      {"HEAD", "/download/files/page", {}, 200},
      {"GET", "/download/site/", {}, 200},
      {"GET", "/download/files", {}, 301},
      {"GET", "/download/site/index.html", {}, 301},
      {"GET", "/download/files/data.bin", {{"If-Modified-Since", modified}}, 304},
      {"GET", "/download/empty/", {{"If-Modified-Since", folder_modified}}, 304},
      {"GET", "/download/files/data.bin", {{"Range", "bytes=0-9"}}, 206},
      {"GET", "/download/files/data.bin", {{"Range", "bytes=999999-"}}, 416},
      {"GET", "/download/files/data.bin", {{"If-Match", "\"abc\""}}, 412},
      {"GET", "/download/empty/", {}, 404},
      {"GET", "/download/missing.png", {}, 404},
  };
  // One case for each status the tree gives (200, 301, 304, 206, 416, 412 and 404), and each must
  // carry both headers exactly once.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResponse response = Fetch(port(), c.method, c.target, c.headers);
    EXPECT_EQ(response.status, c.status);
    // Counted rather than looked up, so a header that is set twice also fails.
    EXPECT_EQ(response.CountHeader("X-Content-Type-Options"), 1);
    EXPECT_EQ(response.CountHeader("Content-Security-Policy"), 1);
    // Guarded because a missing header has already failed the count above, and dereferencing null
    // would crash the test.
    if (response.Header("X-Content-Type-Options")) {
      EXPECT_EQ(*response.Header("X-Content-Type-Options"), "nosniff");
    }
    if (response.Header("Content-Security-Policy")) {
      EXPECT_EQ(*response.Header("Content-Security-Policy"), "sandbox");
    }
  }
  // The sandbox and nosniff headers leave the declared type unchanged.
  HttpResponse svg = Fetch(port(), "GET", "/download/files/drawing.svg");
  EXPECT_EQ(*svg.Header("Content-Type"), "image/svg+xml") << "an <img> elsewhere still shows it";

  // Only the tree: the endpoints and the router's own replies are as they were.
  for (const char* target : {"/upload_img", "/none"}) {
    // Neither an endpoint reached with the wrong method nor an unrouted path may get the tree's
    // headers.
    HttpResponse other = Fetch(port(), "GET", target);
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.Header("Content-Security-Policy"), nullptr) << target;
    EXPECT_EQ(other.Header("X-Content-Type-Options"), nullptr) << target;
  }
}

TEST_F(DownloadTreeTest, ConditionalRequests) {
  const std::string target = "/download/files/data.bin";
  // The date the file reports now, so that the "fresh" cases match it exactly.
  const std::string modified = *Fetch(port(), "HEAD", target).Header("Last-Modified");
  const std::string long_ago = "Mon, 01 Jan 2001 00:00:00 GMT";
  struct Case {
    const char* header;
    std::string value;
    int status;
  } cases[] = {{"If-Modified-Since", modified, 304},   {"If-Modified-Since", long_ago, 200},
               {"If-None-Match", "*", 304},           {"If-None-Match", "\"abc\"", 200},
               {"If-Unmodified-Since", long_ago, 412}, {"If-Unmodified-Since", modified, 200},
               {"If-Match", "\"abc\"", 412},           {"If-Match", "*", 200}};
  // Each precondition is tried alone. A current date, or "*" for If-None-Match, gives 304. An old
  // date or a tag the file lacks gives 200 for the "None/Modified" forms. The reverse holds for
  // the "Match/Unmodified" forms, where the failing value gives 412.
  for (const auto& c : cases)
    EXPECT_EQ(Fetch(port(), "GET", target, {{c.header, c.value}}).status, c.status) << c.header << ": " << c.value;
}

TEST_F(DownloadTreeTest, SingleMultipleAndUnsatisfiableRanges) {
  const std::string target = "/download/files/data.bin";
  // The same bytes as data.bin, since Pattern is deterministic.
  const std::string content = Pattern(100000);

  // Range ends are inclusive: bytes=0-9 is ten bytes, reported as 0-9 out of a total of 100000.
  HttpResponse first_ten = Fetch(port(), "GET", target, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first_ten.status, 206);
  EXPECT_EQ(first_ten.body, content.substr(0, 10));
  EXPECT_EQ(*first_ten.Header("Content-Range"), "bytes 0-9/100000");

  // A suffix range counts from the end: the last 5 of 100000 bytes are offsets 99995 to 99999.
  HttpResponse suffix = Fetch(port(), "GET", target, {{"Range", "bytes=-5"}});
  EXPECT_EQ(suffix.body, content.substr(99995));

  // Two ranges produce a multipart reply. Its boundary is read from Content-Type and then used to
  // build the exact expected body.
  HttpResponse two = Fetch(port(), "GET", target, {{"Range", "bytes=0-1,99998-"}});
  EXPECT_EQ(two.status, 206);
  std::smatch boundary;
  const std::string type = *two.Header("Content-Type");
  ASSERT_TRUE(std::regex_match(type, boundary, std::regex("multipart/byteranges; boundary=([0-9a-f]+)")));
  // The declared length must equal the whole multipart body, boundaries included.
  EXPECT_EQ(two.body.size(), std::stoul(*two.Header("Content-Length")));
  const std::string b = boundary[1];
  // Each part has its own type and range lines, then its data and a CRLF. The open-ended 99998-
  // resolves to 99998-99999, and a boundary with two trailing dashes closes the body.
  EXPECT_EQ(two.body, "--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/100000\r\n\r\n" +
                          content.substr(0, 2) + "\r\n--" + b +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 99998-99999/100000\r\n\r\n" +
                          content.substr(99998) + "\r\n--" + b + "--\r\n");

  // Offsets run from 0 to 99999, so 100000- matches nothing and gets 416 with only the total size.
  HttpResponse beyond = Fetch(port(), "GET", target, {{"Range", "bytes=100000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(*beyond.Header("Content-Range"), "bytes */100000");

  const std::string modified = *Fetch(port(), "HEAD", target).Header("Last-Modified");
  // If-Range with the current date keeps the range (206). An older date means the file has
  // changed, so the full body comes back with 200.
  EXPECT_EQ(Fetch(port(), "GET", target, {{"Range", "bytes=0-9"}, {"If-Range", modified}}).status, 206);
  EXPECT_EQ(Fetch(port(), "GET", target, {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status,
            200);
}

TEST_F(DownloadTreeTest, HeadHasTheHeadersOfGetAndNoBody) {
  TestConnection connection(port());
  // Both requests go in one write on one connection. The second reply can only parse cleanly if
  // the HEAD reply carried no body.
  connection.Send("HEAD /download/files/data.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /download/files/noext HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse head = connection.ReadResponse(true);
  EXPECT_EQ(head.status, 200);
  // HEAD still announces the full length of the GET body.
  EXPECT_EQ(*head.Header("Content-Length"), "100000");
  // The next reply starts right after the head: no body bytes were sent.
  EXPECT_EQ(connection.ReadResponse().body, "plain words and nothing else\n");
}

TEST_F(DownloadTreeTest, CurlResumesABrokenDownloadToIdenticalBytes) {
  // A partial download: the first 12345 bytes of data.bin, as an interrupted transfer would leave
  // them.
  const fs::path partial = server_->dir() / "resumed.bin";
  WriteFile(partial, Pattern(100000).substr(0, 12345));
  // "-C -" makes curl continue from the local file's size, so it asks for the rest as a range and
  // appends it.
  std::string command = "curl -s --max-time 20 -C - -o " + partial.string() + " http://127.0.0.1:" +
                        std::to_string(port()) + "/download/files/data.bin";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // The file only equals all 100000 bytes if the range reply started at offset 12345 with the
  // right bytes.
  EXPECT_EQ(ReadFile(partial), Pattern(100000));
}

}  // namespace
}  // namespace depot::testing
