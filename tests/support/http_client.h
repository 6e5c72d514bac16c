#pragma once
// A deliberately plain HTTP/1.1 client for end-to-end tests: exact bytes out, exact bytes in, so
// tests can check status lines, header order and bodies to the byte, and speak keep-alive,
// pipelining and malformed requests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace depot::testing {

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of the header, compared without case; nullptr when absent.
  const std::string* Header(std::string_view name) const;
  int CountHeader(std::string_view name) const;
};

class TestConnection {
 public:
  explicit TestConnection(int port, int timeout_ms = 10000);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  void Send(std::string_view bytes);
  // Reads one response (a 1xx response is returned on its own). `no_body`: the request was HEAD.
  HttpResponse ReadResponse(bool no_body = false);
  // Whether the server closes the connection (reads until end of stream, bounded by the timeout).
  bool ClosedByServer();
  void CloseWrite();
  int fd() const { return fd_; }

 private:
  bool Fill();  // reads more bytes into buffer_; false at end of stream
  int fd_ = -1;
  std::string buffer_;
};

struct Header {
  std::string name;
  std::string value;
};

// One request on a fresh connection. Host and, with a body, Content-Length are added.
HttpResponse Fetch(int port, const std::string& method, const std::string& target,
                   const std::vector<Header>& headers = {}, const std::string& body = {});

// Percent-encodes everything but letters, digits and "-_.~", for URL-encoded form bodies.
std::string FormEncode(std::string_view text);

struct FormPart {
  std::string name;
  std::string content;
  std::string filename = {};  // a file part when set
  std::string content_type = "application/octet-stream";
};
inline constexpr std::string_view kTestBoundary = "depot-test-boundary-7f3a";
std::string MultipartBody(const std::vector<FormPart>& parts, std::string_view boundary = kTestBoundary);
// POSTs a multipart form to the target.
HttpResponse PostForm(int port, const std::string& target, const std::vector<FormPart>& parts,
                      const std::vector<Header>& headers = {});

}  // namespace depot::testing
