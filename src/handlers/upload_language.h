#pragma once

#include "server/request_context.h"

namespace depot {

// POST /upload_language: a JSON language file from the field `file`, stored under its own name in
// ./download/files/json/la/<month>/ (a later upload of the same name replaces it).
void UploadLanguage(RequestContext& ctx);

}  // namespace depot
