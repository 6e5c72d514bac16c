/*
 * Builds the JSON envelope that every endpoint replies with and the text of open-file failures.
 * ReplyFailure is the shortcut handlers use to answer with code -1 and then stop.
 */
#include "handlers/reply_envelope.h"

#include "server/request_context.h"

namespace depot {

std::string OpenFileFailureMessage(std::string_view error_text) {
  std::string message = "Fail to OpenFile :";
  message.append(error_text).append(" \n");
  return message;
}

JsonValue ReplyEnvelope(int code, std::string_view msg, std::vector<std::pair<std::string, std::string>> data) {
  JsonValue::Object payload;
  // insert_or_assign keeps the last value of a repeated key, so {{"a","1"},{"a","2"}} gives
  // "a":"2".
  for (auto& [key, value] : data) payload.insert_or_assign(std::move(key), JsonValue(std::move(value)));
  JsonValue::Object envelope;
  envelope.emplace("code", JsonValue(code));
  envelope.emplace("msg", JsonValue(msg));
  envelope.emplace("data", JsonValue(std::move(payload)));
  return JsonValue(std::move(envelope));
}

void ReplyFailure(RequestContext& ctx, std::string_view msg) { ctx.ReplyJson(200, ReplyEnvelope(-1, msg)); }

}  // namespace depot
