#pragma once
// Runs one endpoint handler alone, without a process or a socket: the request body is a multipart
// form, the reply is read back as the client would see it, and the console lines are caught.

#include <optional>
#include <string>
#include <vector>

#include "server/request_context.h"
#include "support/http_client.h"
#include "support/raw_reply.h"

namespace depot::testing {

struct HandlerRun {
  RawReply reply;
  std::string out;                     // what the handler printed on standard output
  std::optional<std::string> stopped;  // the text of an abnormal stop, if the handler ended so
};

// `parts` empty: a request without a body.
HandlerRun RunWithForm(const NamedHandler& handler, const std::vector<FormPart>& parts,
                       const std::string& method = "POST");

}  // namespace depot::testing
