#include "handlers/download_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "http/http_date.h"
#include "base/percent_encoding.h"
#include "http/url_path.h"
#include "support/fake_exchange.h"
#include "support/raw_reply.h"
#include "support/scratch_folder.h"

namespace depot {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::int64_t kFileTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::int64_t kFolderTime = 1600000000;
const std::string kSecret = "secret settings outside the tree";
// 26 bytes whose positions are easy to read in range answers.
const std::string kLetters = "abcdefghijklmnopqrstuvwxyz";
const std::string kListingPage =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n";

using Reply = testing::RawReply;

void WriteFile(const fs::path& path, const std::string& bytes, std::int64_t mtime = kFileTime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void SetFolderTime(const fs::path& path, std::int64_t mtime) {
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A scratch working directory holding ./download and, beside it, a file that must stay unreachable.
class DownloadTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.EnterAsWorkingDirectory();

    WriteFile("conf/app.ini", kSecret);
    WriteFile("download/letters.txt", kLetters);
    WriteFile("download/files/img/a.png", "not really a png, the name decides");
    WriteFile("download/files/img/SHOUT.PNG", "upper-case extension");
    WriteFile("download/files/style.css", "body{}");
    WriteFile("download/files/page", "<html><body>hi</body></html>");
    WriteFile("download/files/picture.unknownext", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s);
    WriteFile("download/files/blob", "\x01\x02\x03\0binary"s);
    WriteFile("download/files/notes", "just some words\n");
    WriteFile("download/files/empty.txt", "");
    WriteFile("download/site/index.html", "<p>welcome</p>");
    fs::create_directories("download/my folder");
    SetFolderTime("download", kFolderTime);
  }

  // Runs the handler for `path` (already percent-decoded, as the router hands it over) and then,
  // like the router, sends the head if the handler did not.
  Reply Serve(std::string method, std::string path,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string query = {}, bool client_gone = false) {
    Request request;
    request.method = std::move(method);
    request.path = path;
    request.raw_query = query;
    request.has_query = !query.empty();
    request.target = path + (query.empty() ? "" : "?" + query);
    for (auto& [name, value] : headers) request.headers.Add(name, value);
    testing::FakeExchange exchange;
    if (client_gone) exchange.FailWrites();
    RequestContext ctx(request, exchange);
    ctx.SetParam("filepath", path.substr(std::string_view("/download").size()));
    tree_.run(ctx);
    if (!ctx.HeaderSent()) ctx.SendHeaderNow();
    Reply reply = client_gone ? Reply{} : testing::ParseRawReply(exchange.written());
    reply.status = client_gone ? ctx.Status() : reply.status;
    reply.errors = ctx.Errors();
    return reply;
  }

  testing::ScratchFolder scratch_{"static"};
  // Served as the /download route serves it: the tree below the working directory's ./download.
  NamedHandler tree_ = DownloadTree({.root = "./download"});
};

TEST_F(DownloadTreeTest, NamesThatCannotBeOpenedGetAnEmpty404) {
  ASSERT_EQ(::mkfifo("download/pipe", 0600), 0);  // must neither hang nor be served
  for (const char* path : {"/download/missing.png", "/download/files/img/missing/", "/download/pipe"}) {
    const Reply reply = Serve("GET", path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "") << path;
    EXPECT_EQ(reply.HeaderOr("Content-Type"), "(absent)") << path;
  }
}

TEST_F(DownloadTreeTest, ServesTheFolderItIsGivenAndNothingAboveIt) {
  tree_ = DownloadTree({.root = (scratch_ / "download/files").string()});
  const Reply below = Serve("GET", "/download/style.css");
  EXPECT_EQ(below.status, 200);
  EXPECT_EQ(below.body, "body{}");
  for (const char* above : {"/download/letters.txt", "/download/../letters.txt", "/download/files/style.css"})
    EXPECT_EQ(Serve("GET", above).status, 404) << above;
}

TEST_F(DownloadTreeTest, TraversalNeverLeavesTheTree) {
  const auto encoded = PercentDecode("/download/%2e%2e/conf/app.ini");
  ASSERT_TRUE(encoded.has_value());
  for (const std::string& path :
       {"/download/../conf/app.ini"s, *encoded, "/download/files/../../conf/app.ini"s,
        "/download//../conf/app.ini"s, "/download/../../../../conf/app.ini"s,
        "/download//conf/app.ini"s, "/download/" + scratch_.path().string() + "/conf/app.ini"}) {
    const Reply reply = Serve("GET", path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << path;
  }
  // Dot segments stop at the root of the tree, so they resolve to a name inside it.
  const Reply inside = Serve("GET", "/download/../../letters.txt");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, kLetters);
}

TEST_F(DownloadTreeTest, RedirectsIndexPagesFoldersAndFilesWithSlashes) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  for (const Case& c : {
           Case{"/download/files", "", "files/"},
           Case{"/download/files/img", "v=1&w=2", "img/?v=1&w=2"},
           Case{"/download/my folder", "", "my%20folder/"},
           Case{"/download/letters.txt/", "", "../letters.txt"},
           Case{"/download/files/style.css/", "x=1", "../style.css?x=1"},
           Case{"/download/site/index.html", "", "./"},
           Case{"/download/site/index.html", "lang=en", "./?lang=en"},
       }) {
    const Reply reply = Serve("GET", c.path, {}, c.query);
    EXPECT_EQ(reply.status, 301) << c.path;
    EXPECT_EQ(reply.HeaderOr("Location"), c.location) << c.path;
    EXPECT_EQ(reply.body, "") << c.path;
  }
}

TEST_F(DownloadTreeTest, FolderWithoutIndexShowsTheEmptyListingWith404) {
  const Reply reply = Serve("GET", "/download/");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.HeaderOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.HeaderOr("Last-Modified"), FormatHttpDate(kFolderTime));
  EXPECT_EQ(reply.HeaderOr("Content-Length"), std::to_string(kListingPage.size()));
  EXPECT_EQ(reply.body, kListingPage);

  const Reply head = Serve("HEAD", "/download/");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.HeaderOr("Content-Length"), std::to_string(kListingPage.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(DownloadTreeTest, FolderListingAnswersIfModifiedSince) {
  const Reply current =
      Serve("GET", "/download/", {{"If-Modified-Since", FormatHttpDate(kFolderTime)}});
  EXPECT_EQ(current.status, 304);
  EXPECT_EQ(current.body, "");
  EXPECT_EQ(current.HeaderOr("Content-Type"), "(absent)");

  const Reply stale =
      Serve("GET", "/download/", {{"If-Modified-Since", FormatHttpDate(kFolderTime - 1)}});
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.body, kListingPage);
}

TEST_F(DownloadTreeTest, FolderWithIndexServesIt) {
  const Reply reply = Serve("GET", "/download/site/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.HeaderOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.body, "<p>welcome</p>");
}

TEST_F(DownloadTreeTest, TypeComesFromTheExtensionElseFromTheContent) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {
           Case{"/download/files/img/a.png", "image/png"},
           Case{"/download/files/img/SHOUT.PNG", "image/png"},
           Case{"/download/files/style.css", "text/css; charset=utf-8"},
           Case{"/download/letters.txt", "text/plain; charset=utf-8"},
           Case{"/download/files/page", "text/html; charset=utf-8"},
           Case{"/download/files/picture.unknownext", "image/png"},
           Case{"/download/files/blob", "application/octet-stream"},
           Case{"/download/files/notes", "text/plain; charset=utf-8"},
       }) {
    const Reply reply = Serve("GET", c.path);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.HeaderOr("Content-Type"), c.type) << c.path;
  }
}

TEST_F(DownloadTreeTest, WholeFileCarriesItsLengthDateAndRangeSupport) {
  const Reply reply = Serve("GET", "/download/letters.txt");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kLetters);
  EXPECT_EQ(reply.HeaderOr("Content-Length"), "26");
  EXPECT_EQ(reply.HeaderOr("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(reply.HeaderOr("Accept-Ranges"), "bytes");

  const Reply head = Serve("HEAD", "/download/letters.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.HeaderOr("Content-Length"), "26");
  EXPECT_EQ(head.HeaderOr("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");

  const Reply empty = Serve("GET", "/download/files/empty.txt", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.HeaderOr("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(DownloadTreeTest, ConditionalHeadersOnFiles) {
  const std::string at = FormatHttpDate(kFileTime);
  const std::string before = FormatHttpDate(kFileTime - 1);
  struct Case {
    const char* name;
    std::string value;
    int status;
  };
  for (const Case& c : {
           Case{"If-Modified-Since", at, 304},
           Case{"If-Modified-Since", before, 200},
           Case{"If-None-Match", "*", 304},
           Case{"If-None-Match", "\"some-tag\"", 200},
           Case{"If-Match", "*", 200},
           Case{"If-Match", "\"some-tag\"", 412},
           Case{"If-Unmodified-Since", at, 200},
           Case{"If-Unmodified-Since", before, 412},
       }) {
    const Reply reply = Serve("GET", "/download/letters.txt", {{c.name, c.value}});
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << c.value;
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "") << c.name;
      EXPECT_EQ(reply.HeaderOr("Content-Type"), "(absent)") << c.name;
      EXPECT_EQ(reply.HeaderOr("Content-Length"), "(absent)") << c.name;
      EXPECT_EQ(reply.HeaderOr("Last-Modified"), at) << c.name;
    } else if (c.status == 412) {
      EXPECT_EQ(reply.HeaderOr("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_NE(reply.body.find("precondition failed"), std::string::npos) << c.name;
      EXPECT_EQ(reply.HeaderOr("Content-Length"), std::to_string(reply.body.size())) << c.name;
    } else {
      EXPECT_EQ(reply.body, kLetters) << c.name;
    }
  }
}

TEST_F(DownloadTreeTest, SingleRangeGetsPartialContent) {
  const Reply reply = Serve("GET", "/download/letters.txt", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.body, "abcdefghij");
  EXPECT_EQ(reply.HeaderOr("Content-Range"), "bytes 0-9/26");
  EXPECT_EQ(reply.HeaderOr("Content-Length"), "10");
  EXPECT_EQ(reply.HeaderOr("Content-Type"), "text/plain; charset=utf-8");

  const Reply suffix = Serve("GET", "/download/letters.txt", {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "xyz");
  EXPECT_EQ(suffix.HeaderOr("Content-Range"), "bytes 23-25/26");

  const Reply head = Serve("HEAD", "/download/letters.txt", {{"Range", "bytes=20-"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.HeaderOr("Content-Range"), "bytes 20-25/26");
  EXPECT_EQ(head.HeaderOr("Content-Length"), "6");
  EXPECT_EQ(head.body, "");
}

TEST_F(DownloadTreeTest, IfRangeKeepsTheRangeOnlyForTheFilesExactDate) {
  struct Case {
    std::string if_range;
    int status;
    std::string body;
  };
  for (const Case& c : {
           Case{FormatHttpDate(kFileTime), 206, "abcde"},
           Case{FormatHttpDate(kFileTime - 1), 200, kLetters},
           Case{"\"some-tag\"", 200, kLetters},
       }) {
    const Reply reply =
        Serve("GET", "/download/letters.txt", {{"Range", "bytes=0-4"}, {"If-Range", c.if_range}});
    EXPECT_EQ(reply.status, c.status) << c.if_range;
    EXPECT_EQ(reply.body, c.body) << c.if_range;
  }
}

TEST_F(DownloadTreeTest, SeveralRangesGetAMultipartBody) {
  const Reply reply = Serve("GET", "/download/letters.txt", {{"Range", "bytes=0-2, 10-14,-2"}});
  ASSERT_EQ(reply.status, 206);
  const std::string type = reply.HeaderOr("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string expected = "--" + boundary + "\r\n" + part +
                               "Content-Range: bytes 0-2/26\r\n\r\nabc\r\n--" + boundary + "\r\n" +
                               part + "Content-Range: bytes 10-14/26\r\n\r\nklmno\r\n--" +
                               boundary + "\r\n" + part +
                               "Content-Range: bytes 24-25/26\r\n\r\nyz\r\n--" + boundary +
                               "--\r\n";
  EXPECT_EQ(reply.body, expected);
  EXPECT_EQ(reply.HeaderOr("Content-Length"), std::to_string(reply.body.size()));

  const Reply head = Serve("HEAD", "/download/letters.txt", {{"Range", "bytes=0-2,10-14"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.HeaderOr("Content-Length"), "(absent)");
}

TEST_F(DownloadTreeTest, UnusableRangesGet416OrTheWholeFile) {
  struct Case {
    const char* range;
    int status;
  };
  for (const Case& c : {
           Case{"bytes=26-", 416},
           Case{"bytes=100-200", 416},
           Case{"bytes=9-1", 416},
           Case{"bytes=x-y", 416},
           Case{"bytes=0-25,0-25", 200},  // overlaps adding up to more than the file
           Case{"lines=1-2", 200},
       }) {
    const Reply reply = Serve("GET", "/download/letters.txt", {{"Range", c.range}});
    EXPECT_EQ(reply.status, c.status) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(reply.HeaderOr("Content-Range"), "bytes */26") << c.range;
      EXPECT_EQ(reply.HeaderOr("Content-Type"), "text/plain; charset=utf-8") << c.range;
      EXPECT_FALSE(reply.body.empty()) << c.range;
      EXPECT_EQ(reply.HeaderOr("Content-Length"), std::to_string(reply.body.size())) << c.range;
    } else {
      EXPECT_EQ(reply.body, kLetters) << c.range;
    }
  }
}

TEST_F(DownloadTreeTest, ClientGoneMidReplyIsNoError) {
  for (const char* range : {"", "bytes=0-1,5-6"}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*range != '\0') headers.emplace_back("Range", range);
    const Reply reply = Serve("GET", "/download/letters.txt", headers, {}, /*client_gone=*/true);
    EXPECT_TRUE(reply.errors.empty()) << range;
  }
}

}  // namespace
}  // namespace depot
