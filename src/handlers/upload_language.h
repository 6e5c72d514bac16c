#pragma once

#include <string>

#include "server/request_context.h"

namespace depot {

struct UploadLanguageConfig {
  std::string folder;       // where the month folders of language files go: "./download/files/json/la/"
  std::string link_prefix;  // what the links to them start with: ApiUrl + "/files/json/la/"
};

// POST /upload_language: a JSON language file from the field `file`, stored under its own name in
// the month folder of `folder` (a later upload of the same name replaces it).
NamedHandler UploadLanguage(UploadLanguageConfig config);

}  // namespace depot
