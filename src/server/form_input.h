#pragma once
// Form fields and uploaded files of one request: the URL-encoded body, the streamed multipart
// form with its limits, and the temporary files that hold large uploads until the request ends.
// RequestContext's PostValue and UploadedFile hand over to the request's FormState.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_context.h"
#include "storage/upload_record.h"

namespace depot {

// File contents kept in memory, summed over a body: the pipeline's multipart memory setting.
inline constexpr std::int64_t kMultipartMemory = 33554432;
// Everything a multipart form keeps in memory: names, text values, file headers, in-memory files.
// A file part larger than this is held in a temporary file while its request lasts, whichever
// budget it is charged to.
inline constexpr std::int64_t kFileHeldInMemory = 1 << 20;
inline constexpr std::int64_t kMultipartTotalBudget = kMultipartMemory + 10485760;
inline constexpr std::int64_t kMultipartMaxParts = 1000;
inline constexpr std::int64_t kMultipartMaxHeaderLines = 10000;
// The most of a URL-encoded body that is read; a longer body gives no fields.
inline constexpr std::int64_t kMaxUrlEncodedBody = 10485760;

inline constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kMissingBoundary = "no multipart boundary param in Content-Type";
inline constexpr std::string_view kMissingFile = "http: no such file";

// Field name → its values, in body order.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

struct MultipartForm {
  FormValues values;
  std::map<std::string, std::vector<UploadRecord>, std::less<>> files;
};

// Everything the form operations keep for one request. Its temporary files go when it is destroyed,
// which covers the request's end and an abnormal stop that unwinds past the RequestContext.
class FormState {
 public:
  FormState();
  ~FormState();
  FormState(const FormState&) = delete;
  FormState& operator=(const FormState&) = delete;

  // The first body value of the field, and whether the body had it. The first call reads the
  // body and takes its fields as the form cache, printing a failed multipart read in debug mode.
  std::pair<std::string, bool> PostValue(RequestContext& context, std::string_view name);
  // The first file under the field. Reads the multipart body unless a read has succeeded already.
  Result<const UploadRecord*> UploadedFile(RequestContext& context, std::string_view name);

 private:
  // Reads the multipart body into the stored form. The first call in a request runs the field
  // parse before it and returns the field parse's error (the form stored all the same). A failed
  // read stores nothing and removes its temporary files; a later call reads what is left.
  Result<void> ParseMultipart(RequestContext& context);
  std::optional<Failure> ParseFields(RequestContext& context);
  // The first value of the body field `name`: from a URL-encoded body, then from the text values
  // of the stored multipart form.
  std::optional<std::string> BodyField(std::string_view name) const;

  bool fields_parsed_ = false;
  bool form_cache_taken_ = false;  // the first PostValue takes the body fields as its cache
  // A URL-encoded body is kept as it came and searched when asked, so that it costs its size
  // and one scan however many pairs it holds.
  std::string url_encoded_body_;
  std::unique_ptr<MultipartForm> form_;  // null until a multipart body has been read to its end;
                                         // its records hold the temporary files
};

}  // namespace depot
