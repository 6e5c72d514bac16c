#pragma once
// Form fields and uploaded files of one request: the URL-encoded body, the streamed multipart
// form with its limits, and the temporary files that hold large uploads until the request ends.
// PostValue and UploadedFile are operations of RequestContext; they are defined in form_input.cpp.

#include <string>
#include <string_view>

#include "service/request_context.h"
#include "support/upload_record.h"

namespace depot {

// Everything the form operations keep for one request. Removes its temporary files when destroyed.
class FormState {
 public:
  FormState();
  ~FormState();
  FormState(const FormState&) = delete;
  FormState& operator=(const FormState&) = delete;
};

}  // namespace depot
