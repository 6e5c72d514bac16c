// Form limits and upload streaming through the real server: part counts, large uploads held in
// temporary files that go away, clients that leave mid-body, and concurrent saves to one name.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <mutex>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"

namespace depot::testing {
namespace {

namespace fs = std::filesystem;

// Like the download tree's pattern, but seeded, so uploads of equal size made with different seeds
// differ. Byte i is (i*131 + seed*7 + i/4093) % 256.
std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) % 256);
  return bytes;
}

class FormLimitsTest : public ::testing::Test {
 protected:
  // A new server for each test, with TMPDIR pointed at this test's scratch folder so that every
  // temporary file it makes can be seen and counted there.
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(ServerOptions{.env = {{"TMPDIR", temp_.path().string()}}});
  }
  void TearDown() override { server_.reset(); }
  // No temporary file is left: no name in $TMPDIR and no file open there, anonymous or not.
  bool TempFolderEmpty(int wait_ms = 2000) {
    // Polls every 20 ms up to wait_ms (100 tries at the default 2000), because the temporary file
    // may be removed or closed after the reply has been read.
    for (int waited = 0; waited < wait_ms; waited += 20) {
      // Both checks are needed: a file that is unlinked but still open has no name, so it would
      // pass the first check alone.
      if (fs::is_empty(temp_.path()) && server_->OpenFilesIn(temp_.path()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string StoredPath(const HttpResponse& response) {
    // Reads the value of the first "path" member. 8 is the length of the searched text, so start
    // lands on the value's first character.
    std::size_t start = response.body.find("\"path\":\"");
    if (start == std::string::npos) return {};
    start += 8;
    return response.body.substr(start, response.body.find('"', start) - start);
  }
  ScratchFolder temp_{"uploads-tmp"};
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(FormLimitsTest, AThousandPartsAreReadAndOneMoreIsRefused) {
  // form(n) gives n-1 one-byte text fields plus one file part, which is n parts in all.
  auto form = [](int parts) {
    std::vector<FormPart> all;
    for (int i = 0; i < parts - 1; ++i) all.push_back({"t" + std::to_string(i), "v"});
    all.push_back({"file", "png", "a.png"});
    return all;
  };
  EXPECT_NE(PostForm(server_->port(), "/upload_img", form(1000)).body.find("上传成功!"), std::string::npos);
  // At 1001 parts the whole form is refused with the failure reply, matched exactly.
  EXPECT_EQ(PostForm(server_->port(), "/upload_img", form(1001)).body, R"({"code":-1,"data":{},"msg":"上传失败!"})");
}

TEST_F(FormLimitsTest, AnUploadOverTheMemoryBudgetIsSavedWholeAndItsTemporaryFileGoes) {
  const std::string content = Pattern(40 * 1024 * 1024, 1);
  HttpResponse response = PostForm(server_->port(), "/upload_img", {{"file", content, "big.png"}});
  const std::string path = StoredPath(response);
  ASSERT_FALSE(path.empty()) << response.body;
  // EXPECT_TRUE is used rather than EXPECT_EQ so that a mismatch does not print 40 MiB of bytes.
  EXPECT_TRUE(ReadFile(server_->dir() / path) == content);
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(FormLimitsTest, AClientLeavingMidUploadLeavesNoTemporaryFile) {
  const std::string body = MultipartBody({{"file", Pattern(8 * 1024 * 1024, 2), "gone.png"}});
  {
    TestConnection connection(server_->port());
    // Declares the full length but sends only half of the body, so the server is left waiting
    // partway through the file part.
    connection.Send("POST /upload_img HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                    std::string(kTestBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    connection.Send(std::string_view(body).substr(0, body.size() / 2));
    // Waits up to about 2 seconds for the server to open its temporary file, then expects exactly
    // one.
    for (int waited = 0; waited < 2000 && server_->OpenFilesIn(temp_.path()) == 0; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server_->OpenFilesIn(temp_.path()), 1) << "the part was streaming to a temporary file";
  }  // the client goes away here
  // Once the connection has closed, the temporary file must be gone and nothing may be stored. The
  // OPTIONS request shows the server still answers.
  EXPECT_TRUE(TempFolderEmpty());
  EXPECT_FALSE(fs::exists(server_->dir() / "download/files/img"));
  EXPECT_EQ(Fetch(server_->port(), "OPTIONS", "/").status, 204);
}

TEST_F(FormLimitsTest, ConcurrentSavesToOneNameLeaveOneWholeFile) {
  constexpr int kWriters = 8;
  std::vector<std::string> contents;
  // Each upload differs in size (3 MiB + i) and seed, so the stored file can be matched to exactly
  // one of them.
  for (int i = 0; i < kWriters; ++i) contents.push_back(Pattern(3 * 1024 * 1024 + i, i));
  std::vector<std::thread> writers;
  std::string path;
  std::mutex path_lock;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      HttpResponse response = PostForm(server_->port(), "/upload_language", {{"file", contents[i], "same.json"}});
      // path is shared by all threads; each reply is expected to name the same stored file.
      std::lock_guard<std::mutex> hold(path_lock);
      path = StoredPath(response);
    });
  for (auto& writer : writers) writer.join();
  ASSERT_FALSE(path.empty());
  const std::string stored = ReadFile(server_->dir() / path);
  EXPECT_TRUE(std::find(contents.begin(), contents.end(), stored) != contents.end())
      << "the file holds one upload's bytes whole, size " << stored.size();
  // The folder of the stored file must hold only that one entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(server_->dir() / path).parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left beside it";
}

}  // namespace
}  // namespace depot::testing
