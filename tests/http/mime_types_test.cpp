#include "http/mime_types.h"

#include <gtest/gtest.h>

#include <string>

namespace depot {
namespace {

// The system file only adds to the built-in table, so a misread of it would not show in the
// download tree's answers.
TEST(MimeTypes, ReadsTypeLinesAndSkipsComments) {
  const MimeTypeTable table = ParseMimeTypes(
      "# type  extensions\n"
      "application/x-thing\tthg  thing2 # old: thx\n"
      "\n"
      "text/x-first  one\r\n"
      "not-a-type  nope\n"
      "text/x-second one\n");
  auto type_of = [&](const char* extension) -> std::string {
    auto found = table.find(std::string_view(extension));
    return found == table.end() ? "(none)" : found->second;
  };
  EXPECT_EQ(type_of(".thg"), "application/x-thing");
  EXPECT_EQ(type_of(".thing2"), "application/x-thing");
  EXPECT_EQ(type_of(".one"), "text/x-first");
  EXPECT_EQ(type_of(".thx"), "(none)");
  EXPECT_EQ(type_of(".nope"), "(none)");
  EXPECT_EQ(table.size(), 3u);
}

TEST(MimeTypes, ExtensionIsTakenFromTheLastSegment) {
  EXPECT_EQ(FileExtension("./download/a/b.tar.gz"), ".gz");
  EXPECT_EQ(FileExtension("./download/a.d/readme"), "");
  EXPECT_EQ(FileExtension("./download/.profile"), ".profile");
  EXPECT_EQ(ContentTypeByExtension(".Js"), ContentTypeByExtension(".js"));
  EXPECT_EQ(ContentTypeByExtension(".no-such-extension"), "");
}

}  // namespace
}  // namespace depot
