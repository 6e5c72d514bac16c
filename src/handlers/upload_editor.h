#pragma once

#include "server/request_context.h"

namespace depot {

// GET and POST /upload_editor: an image from the rich-text editor (field `upfile`), stored under a
// generated name in ./download/files/editor/<month>/, answered in the editor's own reply form.
void UploadEditor(RequestContext& ctx);

}  // namespace depot
