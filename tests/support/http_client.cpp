/*
 * A small HTTP/1.1 client over loopback for end-to-end tests. TestConnection sends raw bytes and
 * reads each response out of a buffer that keeps any bytes past one response for the next call, so
 * several responses can be read from one connection. Fetch writes one request and reads one reply,
 * FormEncode and MultipartBody build bodies, and PostForm joins the last two. Header lookups
 * ignore letter case.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace depot::testing {
namespace {

// Bytes are widened as unsigned char, because tolower on a negative char value is undefined.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// The first matching header wins; the pointer refers into headers and is valid only while the
// response is unchanged.
const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (SameName(key, name)) return &value;
  return nullptr;
}

int HttpResponse::CountHeader(std::string_view name) const {
  int count = 0;
  for (const auto& [key, value] : headers) count += SameName(key, name) ? 1 : 0;
  return count;
}

TestConnection::TestConnection(int port, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Milliseconds are split into seconds and microseconds, so 2500 becomes {2, 500000}. With both
  // timeouts a stalled server turns into an exception instead of a hang.
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
}

TestConnection::~TestConnection() { ::close(fd_); }

void TestConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE, and the loop resends
    // whatever a partial send left.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The write half is closed so the server sees the end of the request while replies can still be
// read.
void TestConnection::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

bool TestConnection::Fill() {
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A receive timeout also shows up here as a negative result.
  if (n < 0) throw std::runtime_error("recv timed out or failed");
  if (n == 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

HttpResponse TestConnection::ReadResponse(bool no_body) {
  std::size_t end;
  // Bytes past the blank line stay in buffer_ for the body or the next response.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) throw std::runtime_error("connection closed before a response head");
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  HttpResponse response;
  std::size_t line_end = head.find("\r\n");
  response.status_line = head.substr(0, line_end);
  // The code sits after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  response.status = std::atoi(response.status_line.substr(9, 3).c_str());
  std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
  while (position < head.size()) {
    std::size_t next = head.find("\r\n", position);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(position, next - position);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // Only one space after the colon is dropped.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
    position = next + 2;
  }
  // HEAD replies and 1xx, 204 and 304 statuses carry no body, even when they state a length.
  if (no_body || response.status / 100 == 1 || response.status == 204 || response.status == 304)
    return response;
  if (const std::string* length = response.Header("Content-Length")) {
    std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    while (buffer_.size() < size)
      if (!Fill()) throw std::runtime_error("connection closed inside a body");
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  } else {
    // Without a length, the body is everything up to the server's close.
    while (Fill()) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
  }
  return response;
}

// This is true only on an orderly close. A timeout or error gives false, and data read on the way
// is appended to the buffer without being checked.
bool TestConnection::ClosedByServer() {
  try {
    while (Fill()) {
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

HttpResponse Fetch(int port, const std::string& method, const std::string& target,
                   const std::vector<Header>& headers, const std::string& body) {
  // A Host header is always sent, and Content-Length is added only for a non-empty body.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& header : headers) request += header.name + ": " + header.value + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  TestConnection connection(port);
  connection.Send(request);
  return connection.ReadResponse(method == "HEAD");
}

std::string FormEncode(std::string_view text) {
  // Letters, digits and "-_.~" pass through and every other byte becomes "%" plus two upper-case
  // hex digits, so "a b/c" gives "a%20b%2Fc".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Each part is a delimiter line, a Content-Disposition line, a Content-Type line only for file
// parts, a blank line, the content and CRLF. The body ends with the closing delimiter, which has a
// trailing "--".
std::string MultipartBody(const std::vector<FormPart>& parts, std::string_view boundary) {
  std::string body;
  for (const auto& part : parts) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(part.name).append("\"");
    if (!part.filename.empty()) body.append("; filename=\"").append(part.filename).append("\"");
    body.append("\r\n");
    if (!part.filename.empty()) body.append("Content-Type: ").append(part.content_type).append("\r\n");
    body.append("\r\n").append(part.content).append("\r\n");
  }
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

HttpResponse PostForm(int port, const std::string& target, const std::vector<FormPart>& parts,
                      const std::vector<Header>& headers) {
  auto all = headers;
  all.push_back({"Content-Type", "multipart/form-data; boundary=" + std::string(kTestBoundary)});
  return Fetch(port, "POST", target, all, MultipartBody(parts));
}

}  // namespace depot::testing
