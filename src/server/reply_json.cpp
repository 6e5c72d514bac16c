// ReplyJson lives apart from the rest of RequestContext so that code which never answers with
// JSON does not pull in the JSON writer.
#include "server/request_context.h"
#include "json/compact_json.h"

namespace depot {

void RequestContext::ReplyJson(int status, const JsonValue& value) {
  RecordStatus(status);
  if (!reply_headers_.Has("Content-Type"))
    reply_headers_.Set("Content-Type", "application/json; charset=utf-8");
  if (auto written = WriteWholeBody(CompactJson(value)); !written) {
    RecordError(written.error().message);
    EndChain();
  }
}

}  // namespace depot
