#include "server/request_parser.h"

#include "base/percent_encoding.h"

namespace depot {

std::string CompleteRequestHead(Request& request) {
  if (request.version != 10 && request.version != 11) return "505 HTTP Version Not Supported";
  if (const std::string* host = request.Header("Host")) request.host = *host;
  else if (request.version == 11) return "400 Bad Request: missing required Host header";

  std::string_view target = request.target;
  std::string_view raw_path = target;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    request.raw_query = std::string(target.substr(q + 1));
    request.has_query = true;
  }
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    std::size_t scheme_end = raw_path.find("//") + 2;
    std::size_t path_start = raw_path.find('/', scheme_end);
    raw_path = path_start == std::string_view::npos ? std::string_view("/") : raw_path.substr(path_start);
  } else if (raw_path != "*" && !raw_path.starts_with("/")) {
    return "400 Bad Request";
  }
  auto decoded = PercentDecode(raw_path);
  if (!decoded) return "400 Bad Request";
  request.path = std::move(*decoded);
  return {};
}

}  // namespace depot
