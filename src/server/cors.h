#pragma once
// The cross-origin rules: five fixed reply headers on every answer, and preflights (OPTIONS)
// answered 204 at once.

#include "server/request_context.h"

namespace depot {

NamedHandler CORSMiddleware();

}  // namespace depot
