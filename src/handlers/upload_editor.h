#pragma once

#include <string>

#include "server/request_context.h"

namespace depot {

struct UploadEditorConfig {
  std::string folder;       // where the month folders of editor images go: "./download/files/editor/"
  std::string link_prefix;  // what the links to them start with: ApiUrl + "/download/files/editor/"
};

// GET and POST /upload_editor: an image from the rich-text editor (field `upfile`), stored under a
// generated name in the month folder of `folder`, answered in the editor's own reply form.
NamedHandler UploadEditor(UploadEditorConfig config);

}  // namespace depot
