/*
 * Tests two checks on the download tree. PathInsideDownloadRoot cleans a path purely by its text
 * and gives the cleaned path only when it names the download folder or something under it;
 * otherwise it gives nothing. FolderStaysInsideOnDisk looks at the folders on disk, following
 * links, to judge whether writing the file's final name would land inside the root.
 */
#include "storage/download_root_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch_folder.h"

namespace depot {
namespace {

namespace fs = std::filesystem;

// Cleaning drops a leading "./" or "/", folds doubled slashes and resolves "." and ".." segments,
// yet keeps a trailing slash. For example, "download/x/../y/./z" becomes "download/y/z". A path is
// refused when it is empty, when it cleans to the working directory, or when it climbs above it,
// even if it comes back in afterwards. The match is on the whole first segment, so "downloads" and
// "download.bak" are outside.
TEST(PathInsideDownloadRoot, ResolvesByNameAndKeepsOnlyPathsInsideTheTree) {
  struct Case {
    const char* path;
    std::optional<std::string> inside;
  };
  const Case cases[] = {
      {"download/a.png", "download/a.png"},
      {"./download/files/remote//a.png", "download/files/remote/a.png"},
      {"/download/files", "download/files"},
      {"download", "download"},
      {"download/files/", "download/files/"},
      {"download/x/../y/./z", "download/y/z"},
      {"download/../download/a", "download/a"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"download/..", std::nullopt},
      {"./download/../conf/app.ini", std::nullopt},
      {"conf/app.ini", std::nullopt},
      {"srv/files/a.png", std::nullopt},
      {"/srv/files/a.png", std::nullopt},
      {"../download/a", std::nullopt},
      {"download/../../download/a", std::nullopt},
      {"downloads/a", std::nullopt},
      {"download.bak/a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PathInsideDownloadRoot(c.path), c.inside) << '"' << c.path << '"';
}

// The links are built so that each kind appears once: "out" leads to a sibling folder outside the
// tree, "alias" is a relative link to a folder inside it, and "dangling" points at nothing.
TEST(FolderStaysInsideOnDisk, ALinkOutOfTheTreeCarriesTheFileOut) {
  testing::ScratchFolder scratch;
  const std::string root = scratch.path().string() + "/download";
  fs::create_directories(root + "/real/deeper");
  fs::create_directories(scratch.path().string() + "/conf");
  fs::create_directory_symlink(scratch.path().string() + "/conf", root + "/out");
  fs::create_directory_symlink("real", root + "/alias");
  fs::create_directory_symlink(scratch.path().string() + "/missing", root + "/dangling");

  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {root + "/a.png", true},
      {root + "/real/deeper/a.png", true},
      {root + "/new/folders/a.png", true},
      {root + "/alias/a.png", true},
      {root + "/out/app.ini", false},
      {root + "/out/new/app.ini", false},
      {root + "/real/../out/x", false},
      {root + "/dangling/x", false},
      {root + "/out", true},  // the last name is the file, replaced rather than written through
  };
  // Folders that do not exist yet count as inside. Any path whose folders pass through "out" is
  // refused, even one reached through "real/..", and so is the dangling link. A link that is
  // itself the last name is accepted.
  for (const Case& c : cases) EXPECT_EQ(FolderStaysInsideOnDisk(root, c.path), c.inside) << c.path;

  // The root itself may be a link, to anywhere the operator likes.
  const std::string linked_root = scratch.path().string() + "/download-link";
  // With the root given as a link, the check still accepts folders reached through it and refuses
  // the link out. A root that does not exist, with a path beneath it, is accepted.
  fs::create_directory_symlink(root, linked_root);
  EXPECT_TRUE(FolderStaysInsideOnDisk(linked_root, linked_root + "/real/a.png"));
  EXPECT_FALSE(FolderStaysInsideOnDisk(linked_root, linked_root + "/out/app.ini"));
  EXPECT_TRUE(FolderStaysInsideOnDisk(scratch.path().string() + "/no-such-root", scratch.path().string() + "/no-such-root/a/b"));
}

}  // namespace
}  // namespace depot
