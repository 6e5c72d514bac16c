#include "storage/upload_ext.h"

#include <gtest/gtest.h>

#include <string>

namespace depot {
namespace {

TEST(UploadExt, TakesTheLastDotUnlessASlashFollows) {
  const std::pair<std::string, std::string> cases[] = {
      {".png", ".png"},
      {"a.b.PNG", ".png"},
      {"archive.tar.GZ", ".gz"},
      {"dir.d/file", ""},
      {"noext", ""},
      {"", ""},
      {"ends.", "."},
      {"a/b.JpEg", ".jpeg"},
      {"c:\\x.Y\\z", ".y\\z"},
      // Outside ASCII every character is lower-cased by the Unicode mapping.
      {"x.G\xC4\xB0" "F", ".gif"},
      {"x.\xE2\x84\xAA", ".k"},
      {"x.\xC3\x89T\xC3\x89", ".\xC3\xA9t\xC3\xA9"},
      {"x.\xCE\xA3", ".\xCF\x83"},
      {"x.P\xFFG", ".p\xEF\xBF\xBDg"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(UploadExt(name), ext) << name;
}

TEST(ImageExtensions, MatchExactlyInOrder) {
  const std::string_view expected[] = {".png", ".jpg", ".gif", ".jpeg", ".webp", ".svg"};
  ASSERT_EQ(ImageExtensions.size(), std::size(expected));
  for (std::size_t i = 0; i < ImageExtensions.size(); ++i) EXPECT_EQ(ImageExtensions[i], expected[i]);

  for (std::string_view ext : expected) EXPECT_TRUE(IsImageExtension(ext)) << ext;
  for (std::string_view ext : {".PNG", ".png ", "png", ".pn", ".jpgx", "", ".tiff"})
    EXPECT_FALSE(IsImageExtension(ext)) << ext;
  EXPECT_TRUE(IsImageExtension(UploadExt("photo.G\xC4\xB0" "F")));
}

}  // namespace
}  // namespace depot
