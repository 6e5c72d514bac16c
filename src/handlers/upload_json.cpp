#include "handlers/upload_json.h"

#include "handlers/reply_envelope.h"
#include "json/compact_json.h"
#include "json/json_reader.h"
#include "storage/file_store.h"

namespace depot {
namespace {

void StoreJsonDocument(RequestContext& ctx, const UploadJsonConfig& config) {
  const auto [data, has_data] = ctx.PostValue("data");
  const auto [name, has_name] = ctx.PostValue("name");
  if (data.empty()) {
    ReplyFailure(ctx, kMsgDataEmpty);
    return;
  }
  const std::string text = CompactJson(ReadPostedDocument(data));

  const std::size_t slash = name.rfind('/');
  const std::string stored_name = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".json";
  const std::string path = config.folder + stored_name;

  // The folder is the operator's to make; the store never creates it.
  if (auto stored = StoreBytes(path, text, 0755, StoreMode::kReplace); !stored) {
    ReplyFailure(ctx, OpenFileFailureMessage(stored.error().message));
    return;
  }
  ctx.SetHeader("Content-type", "application/octet-stream");
  ctx.SetHeader("Accept-Ranges", "bytes");
  ctx.SetHeader("Content-Disposition", "attachment;filename=" + stored_name);
  // The bytes just written, not a read-back that a concurrent save could have replaced.
  ctx.ReplyData(200, "application/octet-stream", text);
}

}  // namespace

NamedHandler UploadJson(UploadJsonConfig config) {
  return {"depot::UploadJson",
          [config = std::move(config)](RequestContext& ctx) { StoreJsonDocument(ctx, config); }};
}

}  // namespace depot
