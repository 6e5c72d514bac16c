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

// What the image endpoints accept, judged from the file name as they judge it.
TEST(ImageExtensions, AcceptExactlyTheSixImageTypesInAnyLetterCase) {
  struct Case {
    const char* file_name;
    bool image;
  };
  for (const Case& c : {
           Case{"a.png", true},      Case{"a.jpg", true},        Case{"a.gif", true},
           Case{"a.jpeg", true},     Case{"a.webp", true},       Case{"a.svg", true},
           Case{"A.PNG", true},      Case{"x.tar.JpEg", true},   Case{"x.G\xC4\xB0" "F", true},
           Case{"a.png.exe", false}, Case{"a.bmp", false},       Case{"a.tiff", false},
           Case{"a.svgz", false},    Case{"a.pn", false},        Case{"a.jpgx", false},
           Case{"a.jp", false},      Case{"png", false},         Case{"a.", false},
           Case{"a", false},         Case{"a.png/b", false},     Case{"a.png ", false},
           Case{".png", true},       Case{"a..png", true},       Case{"a.web", false},
       }) {
    EXPECT_EQ(IsImageExtension(UploadExt(c.file_name)), c.image) << c.file_name;
  }
  // The check itself takes the extension as given: lower-casing is UploadExt's job.
  for (std::string_view ext : {".PNG", "png", ".png ", ""}) EXPECT_FALSE(IsImageExtension(ext)) << ext;
}

}  // namespace
}  // namespace depot
