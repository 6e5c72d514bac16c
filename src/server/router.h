#pragma once
// The route table and the dispatch of one request: route match, trailing-slash redirect, or the
// no-route chain with its 404. Built before listening and only read afterwards.

#include <string>
#include <vector>

#include "server/request_context.h"

namespace depot {

class Router {
 public:
  // Prints the debug-mode warning block.
  Router();

  // Global middleware runs first in every chain added after it and in the no-route chain.
  void Use(NamedHandler middleware);
  // A route: the chain is the global middleware so far, then `handlers`. The pattern is an exact
  // path, or a prefix ending in "/*name", which matches the prefix and any rest (the parameter
  // `name` gets the rest with its leading "/"). Prints the debug route line.
  void AddRoute(std::string method, std::string pattern, std::vector<NamedHandler> handlers);
  // GET and HEAD on prefix + "/*filepath".
  void AddStaticRoute(const std::string& prefix, NamedHandler handler);

  void Dispatch(RequestContext& ctx) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::string prefix;      // for a catch-all: the pattern up to its "*", slash included
    std::string param_name;  // for a catch-all: the parameter's name
    HandlerChain chain;
  };

  const Route* Match(const std::string& method, const std::string& path) const;
  bool HasRoutesFor(const std::string& method) const;
  void RedirectTrailingSlash(RequestContext& ctx) const;

  std::vector<NamedHandler> global_;
  std::vector<Route> routes_;
  HandlerChain no_route_chain_;
};

}  // namespace depot
