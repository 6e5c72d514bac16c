#pragma once
// The reply every endpoint answers with: {"code":…,"data":{…},"msg":…}, always with status 200,
// and the messages that go into `msg`.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_value.h"

namespace depot {

class RequestContext;

inline constexpr std::string_view kMsgUploadSucceeded = "上传成功!";
inline constexpr std::string_view kMsgUploadFailed = "上传失败!";
inline constexpr std::string_view kMsgOnlyImages = "上传失败!只允许png,jpg,gif,jpeg,webp,svg文件";
inline constexpr std::string_view kMsgOnlyJson = "上传失败!只允许json文件";
inline constexpr std::string_view kMsgDataEmpty = "信息为空!";
inline constexpr std::string_view kMsgReadFailedPrefix = "读取数据错误";
inline constexpr std::string_view kMsgFetchStored = "ok";

// "Fail to OpenFile :" + the file error + " \n".
std::string OpenFileFailureMessage(std::string_view error_text);

// `data` holds texts only.
JsonValue ReplyEnvelope(int code, std::string_view msg,
                        std::vector<std::pair<std::string, std::string>> data = {});

// Answers status 200 with the envelope {code -1, msg, empty data}.
void ReplyFailure(RequestContext& ctx, std::string_view msg);

}  // namespace depot
