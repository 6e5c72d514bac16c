/*
 * Registers a handler that sets fixed cross-origin and no-cache headers on every reply. It then
 * ends OPTIONS preflights with 204 and passes every other request on.
 */
#include "server/cors.h"

namespace depot {
namespace {

void ApplyCrossOriginRules(RequestContext& ctx) {
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  ctx.SetHeader("Access-Control-Allow-Credentials", "true");
  ctx.SetHeader("Access-Control-Allow-Headers",
                "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, "
                "origin, Cache-Control, X-Requested-With,_session, Proxy-Connection");
  ctx.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT");
  ctx.SetHeader("Cache-Control", "no-cache");
  if (ctx.Method() == "OPTIONS") {
    // A preflight ends here and never reaches later handlers.
    ctx.EndWithStatus(204);
    return;
  }
  ctx.PassOn();
}

}  // namespace

NamedHandler CORSMiddleware() { return {"depot::CORSMiddleware", ApplyCrossOriginRules}; }

}  // namespace depot
