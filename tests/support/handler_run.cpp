/*
 * Builds a request for a fixed path, puts the multipart body into a FakeExchange, and runs the
 * handler while standard output is caught. An AbnormalStop the handler throws is recorded rather
 * than passed on. The bytes written to the exchange are then parsed into the reply a client would
 * see.
 */
#include "support/handler_run.h"

#include <unistd.h>

#include "server/abnormal_stop.h"
#include "support/captured_output.h"
#include "support/fake_exchange.h"

namespace depot::testing {

HandlerRun RunWithForm(const NamedHandler& handler, const std::vector<FormPart>& parts, const std::string& method) {
  Request request;
  request.method = method;
  request.path = "/endpoint";
  request.target = request.path;
  std::string body;
  if (!parts.empty()) {
    body = MultipartBody(parts);
    request.headers.Add("Content-Type", "multipart/form-data; boundary=" + std::string(kTestBoundary));
    request.headers.Add("Content-Length", std::to_string(body.size()));
  }
  FakeExchange exchange(std::move(body));
  HandlerRun run;
  {
    CapturedOutput out(STDOUT_FILENO);
    RequestContext ctx(request, exchange);
    try {
      handler.run(ctx);
    } catch (const AbnormalStop& stop) {
      run.stopped = stop.what();
    }
    // This runs even after a stop, so a reply head is written for the parse below.
    ctx.SendHeaderNow();  // as the router does after the chain
    // The text is read inside the block, before the capture object gives the stream back.
    run.out = out.Text();
  }
  run.reply = ParseRawReply(exchange.written());
  return run;
}

}  // namespace depot::testing
