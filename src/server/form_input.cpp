#include "server/form_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "config/pipeline_mode.h"
#include "http/media_type.h"
#include "http/multipart_reader.h"
#include "base/system_error_text.h"
#include "base/write_all.h"
#include "http/url_encoded_form.h"

namespace depot {
namespace {

// Body bytes are read in chunks this large: few reads per upload, and a buffer that stays small.
constexpr std::size_t kReadChunk = 256 * 1024;

// Fixed overheads charged against the total budget for the bookkeeping behind each entry, so that
// a flood of tiny parts costs memory as real as its bytes.
constexpr std::int64_t kFieldEntryOverhead = 200;   // every named part: its field entry
constexpr std::int64_t kFileRecordOverhead = 100;   // every file part: its UploadRecord
constexpr std::int64_t kHeaderBlockOverhead = 400;  // every file part: its header list
// Each distinct name in a file part's header costs its length + HeaderLimits::kHeaderNameOverhead.

Failure TooLarge() { return Failure{std::string(kMessageTooLarge), {}}; }

// Appends without letting the buffer's capacity pass `limit`, the budget it is charged to: left
// to itself a string would double a 20 MiB buffer to 40 MiB.
void AppendWithin(std::string& buffer, std::string_view bytes, std::int64_t limit) {
  const std::size_t needed = buffer.size() + bytes.size();
  if (needed > buffer.capacity()) {
    const std::size_t doubled = std::max<std::size_t>(buffer.capacity() * 2, 4096);
    const std::size_t target = std::max(needed, std::min(static_cast<std::size_t>(limit), doubled));
    std::string grown;
    grown.reserve(target);  // from an empty string this allocates what is asked
    grown.append(buffer);
    buffer.swap(grown);
  }
  buffer.append(bytes);
}

// Gives back what growing left unused once it is a sizeable share of the content.
void TrimSpare(std::string& buffer) {
  const std::size_t spare = buffer.capacity() - buffer.size();
  if (spare > 4096 && spare > buffer.size() / 4) buffer.shrink_to_fit();
}

struct Disposition {
  std::string name;       // the field name; empty when the part has none
  std::string file_name;  // the derived FileName; empty for a text value
};

// Only the path's last segment names the file (RFC 7578, 4.2); the backslash is no separator.
std::string LastSegment(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

Disposition ReadDisposition(const HeaderFields& header) {
  Disposition result;
  const std::string* value = header.Find("Content-Disposition");
  if (value == nullptr) return result;
  auto parsed = ParseMediaType(*value);
  if (!parsed || parsed->type != "form-data") return result;
  if (const std::string* name = parsed->Parameter("name")) result.name = *name;
  if (const std::string* file_name = parsed->Parameter("filename"); file_name != nullptr && !file_name->empty())
    result.file_name = LastSegment(*file_name);
  return result;
}

std::int64_t HeaderCharge(const HeaderFields& header) {
  std::int64_t charge = kHeaderBlockOverhead;
  std::vector<std::string_view> names;
  for (const HeaderField& field : header.All()) {
    if (std::find(names.begin(), names.end(), field.name) == names.end()) {
      names.push_back(field.name);
      charge += static_cast<std::int64_t>(field.name.size()) + HeaderLimits::kHeaderNameOverhead;
    }
    charge += static_cast<std::int64_t>(field.value.size());
  }
  return charge;
}

// Builds the multipart form from the reader's events, charging every part to the budgets. A file
// part is charged to the in-memory budget when it fits what is left of it, and goes uncharged
// when it does not. Where its bytes are held is a separate matter: only a small part is kept in
// memory; a larger one streams to a temporary file that holds exactly its content, so that the
// server's memory stays flat however large or many the uploads (and a saved upload can be
// linked into place instead of copied).
class FormBuilder final : public MultipartEvents {
 public:
  FormBuilder() = default;
  FormBuilder(const FormBuilder&) = delete;
  FormBuilder& operator=(const FormBuilder&) = delete;
  // A form never handed over takes its temporary files with it, as its records go.
  ~FormBuilder() override = default;

  HeaderLimits NextHeaderLimits() override { return {.bytes = total_left_, .lines = header_lines_left_}; }

  Result<void> OnPartBegin(HeaderFields header) override {
    if (parts_left_ <= 0) return TooLarge();
    --parts_left_;
    Disposition disposition = ReadDisposition(header);
    if (disposition.name.empty()) {
      kind_ = PartKind::kSkipped;
      return {};
    }
    total_left_ -= static_cast<std::int64_t>(disposition.name.size()) + kFieldEntryOverhead;
    if (total_left_ < 0) return TooLarge();
    name_ = std::move(disposition.name);
    if (disposition.file_name.empty()) {
      kind_ = PartKind::kText;
      text_.clear();
      return {};
    }
    total_left_ -= HeaderCharge(header) + kFieldEntryOverhead + kFileRecordOverhead;
    if (total_left_ < 0) return TooLarge();
    header_lines_left_ -= static_cast<std::int64_t>(header.All().size());
    kind_ = PartKind::kFile;
    file_ = UploadRecord{};
    file_.FileName = std::move(disposition.file_name);
    file_.header = std::move(header);
    return {};
  }

  Result<void> OnPartData(std::string_view bytes) override {
    switch (kind_) {
      case PartKind::kSkipped:
        return {};
      case PartKind::kText:
        if (static_cast<std::int64_t>(text_.size() + bytes.size()) > total_left_) return TooLarge();
        AppendWithin(text_, bytes, total_left_);
        return {};
      case PartKind::kFile:
        break;
    }
    if (!file_.InTempFile()) {
      const std::int64_t held_at_most = std::min<std::int64_t>(memory_left_, kFileHeldInMemory);
      if (static_cast<std::int64_t>(file_.memory.size() + bytes.size()) <= held_at_most) {
        AppendWithin(file_.memory, bytes, held_at_most);
        return {};
      }
      if (auto spilled = SpillToTempFile(); !spilled) return spilled;
    }
    if (int error = WriteAll(file_.file.fd(), bytes); error != 0) return PathFailure("write", file_.file.label(), error);
    file_.size += static_cast<std::int64_t>(bytes.size());
    return {};
  }

  Result<void> OnPartEnd() override {
    switch (kind_) {
      case PartKind::kSkipped:
        return {};
      case PartKind::kText:
        total_left_ -= static_cast<std::int64_t>(text_.size());
        TrimSpare(text_);
        form_->values[name_].push_back(std::move(text_));
        text_ = {};
        return {};
      case PartKind::kFile:
        break;
    }
    if (!file_.InTempFile()) {
      file_.size = static_cast<std::int64_t>(file_.memory.size());
      TrimSpare(file_.memory);
    }
    if (file_.size <= memory_left_) {  // an in-memory part by the budget's rules, wherever it is held
      memory_left_ -= file_.size;
      total_left_ -= file_.size;
      if (total_left_ < 0) return TooLarge();
    }
    form_->files[name_].push_back(std::move(file_));
    file_ = {};
    return {};
  }

  // Hands the finished form over, with the temporary files its records hold.
  std::unique_ptr<MultipartForm> TakeForm() { return std::move(form_); }

 private:
  enum class PartKind { kSkipped, kText, kFile };

  Result<void> SpillToTempFile() {
    const std::string folder = TempDirectory();
    Result<TempFile> created = TempFile::Create(folder, "upload");
    if (!created) return PathFailure("open", folder, created.error().code.value());
    file_.file = std::move(*created);
    if (int error = WriteAll(file_.file.fd(), file_.memory); error != 0)
      return PathFailure("write", file_.file.label(), error);
    file_.size = static_cast<std::int64_t>(file_.memory.size());
    std::string().swap(file_.memory);
    return {};
  }

  std::int64_t memory_left_ = kMultipartMemory;
  std::int64_t total_left_ = kMultipartTotalBudget;
  std::int64_t header_lines_left_ = kMultipartMaxHeaderLines;
  std::int64_t parts_left_ = kMultipartMaxParts;
  std::unique_ptr<MultipartForm> form_ = std::make_unique<MultipartForm>();

  PartKind kind_ = PartKind::kSkipped;
  std::string name_;
  std::string text_;
  UploadRecord file_;  // the current file part; its temporary file, once it has one, is open
};

// At most `limit` bytes of the body; a longer body is refused whole.
Result<std::string> ReadBodyUpTo(RequestContext& context, std::size_t limit) {
  std::string body;
  while (body.size() <= limit) {
    const std::size_t want = std::min<std::size_t>(64 * 1024, limit + 1 - body.size());
    const std::size_t old_size = body.size();
    body.resize(old_size + want);
    auto read = context.ReadBody(std::span<char>(body.data() + old_size, want));
    if (!read) return read.error();
    body.resize(old_size + *read);
    if (*read == 0) return body;
  }
  return Failure{"http: POST too large", {}};
}


}  // namespace

FormState::FormState() = default;

FormState::~FormState() = default;

std::optional<std::string> FormState::BodyField(std::string_view name) const {
  if (std::optional<std::string> value = FindUrlEncodedValue(url_encoded_body_, name)) return value;
  if (form_ == nullptr) return std::nullopt;
  auto found = form_->values.find(name);
  if (found == form_->values.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

// Body fields come only from a URL-encoded POST, PUT or PATCH body; the query string is parsed
// for its error alone.
std::optional<Failure> FormState::ParseFields(RequestContext& context) {
  std::optional<Failure> error;
  const std::string& method = context.Method();
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    const std::string* content_type = context.request().Header("Content-Type");
    const std::string type = MediaTypeName(content_type != nullptr ? *content_type : "application/octet-stream");
    if (type == "application/x-www-form-urlencoded") {
      auto body = ReadBodyUpTo(context, static_cast<std::size_t>(kMaxUrlEncodedBody));
      if (!body) {
        error = body.error();
      } else {
        url_encoded_body_ = std::move(*body);
        error = FirstUrlEncodedError(url_encoded_body_);
      }
    }
  }
  if (!error) error = FirstUrlEncodedError(context.request().raw_query);
  return error;
}

Result<void> FormState::ParseMultipart(RequestContext& context) {
  std::optional<Failure> field_error;
  if (!fields_parsed_) {
    fields_parsed_ = true;
    field_error = ParseFields(context);
  }
  if (form_) return {};

  const std::string* content_type = context.request().Header("Content-Type");
  if (content_type == nullptr) return Failure{std::string(kNotMultipart), {}};
  auto media = ParseMediaType(*content_type);
  if (!media || media->type != "multipart/form-data") return Failure{std::string(kNotMultipart), {}};
  const std::string* boundary = media->Parameter("boundary");
  if (boundary == nullptr) return Failure{std::string(kMissingBoundary), {}};

  // On every early return the builder removes the temporary files of this attempt.
  FormBuilder builder;
  MultipartReader reader(*boundary, builder);
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
  while (!reader.Done()) {
    auto read = context.ReadBody(std::span<char>(buffer.get(), kReadChunk));
    if (!read) return read.error();
    if (*read == 0) {
      if (auto finished = reader.Finish(); !finished) return finished.error();
      break;
    }
    if (auto fed = reader.Feed(std::string_view(buffer.get(), *read)); !fed) return fed.error();
  }

  form_ = builder.TakeForm();
  if (field_error) return *std::move(field_error);
  return {};
}

std::pair<std::string, bool> FormState::PostValue(RequestContext& context, std::string_view name) {
  if (!std::exchange(form_cache_taken_, true) && !form_) {
    auto parsed = ParseMultipart(context);
    if (!parsed && parsed.error().message != kNotMultipart)
      PrintDebugLine("error on parse multipart form array: " + parsed.error().message);
  }
  std::optional<std::string> value = BodyField(name);
  if (!value) return {std::string(), false};
  return {std::move(*value), true};
}

Result<const UploadRecord*> FormState::UploadedFile(RequestContext& context, std::string_view name) {
  if (!form_) {
    if (auto parsed = ParseMultipart(context); !parsed) return parsed.error();
  }
  const auto& files = form_->files;
  auto found = files.find(name);
  if (found == files.end() || found->second.empty()) return Failure{std::string(kMissingFile), {}};
  // A content in a temporary file is held open from the start, so it cannot fail to open now.
  return &found->second.front();
}

}  // namespace depot
