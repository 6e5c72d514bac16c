/*
 * Builds the route table and dispatches each request to a handler chain. Use appends global
 * middleware and rebuilds the no-route chain. AddRoute copies the middleware registered so far
 * into each new route's chain, so Use must come before the routes it should wrap. Dispatch checks
 * whether the method has any routes at all, then takes the first matching route in the order
 * routes were added. If none matches, it redirects when the path would match with its final slash
 * added or removed. Otherwise it runs the no-route chain and writes a plain 404 body unless a
 * handler already answered.
 */
#include "server/router.h"

#include <cstdio>

#include "config/pipeline_mode.h"
#include "http/status_text.h"
#include "http/url_path.h"

namespace depot {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// What X-Forwarded-Prefix may contribute to a redirect: letters, digits, "/" and "-", with runs of
// slashes folded into one.
std::string SafePrefix(std::string_view cleaned) {
  std::string out;
  for (char c : cleaned) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-';
    if (!keep) continue;
    // Dropping a character can leave two slashes side by side, so they are folded here: "a/%/b"
    // keeps "a", "/", "/", "b" and ends as "a/b".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&#39;"); break;
      case '"': out.append("&#34;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The target path as a URL reference: percent-encoded, with "./" in front of a relative path
// whose first segment holds a colon (so that it cannot read as a scheme).
std::string PathReference(const std::string& path) {
  std::string encoded = PercentEncodePath(path);
  if (!path.empty() && path[0] != '/') {
    std::size_t colon = path.find(':');
    // With no slash in the path, find gives npos, so any colon counts: "a:b" becomes "./a:b",
    // while "a/b:c" stays as it is.
    if (colon != std::string::npos && colon < path.find('/')) encoded.insert(0, "./");
  }
  return encoded;
}

// Cleans dot segments and repeated slashes of the path part, keeping a trailing "/"; a relative
// reference is first resolved against the folder of `base`.
std::string CleanRedirectTarget(std::string url, const std::string& base) {
  // A relative reference is resolved against everything up to the last "/" of base: url "z" with
  // base "/x/y" gives "/x/z". A base without a slash adds nothing.
  if (url.empty() || url[0] != '/') {
    std::size_t slash = base.rfind('/');
    url.insert(0, slash == std::string::npos ? std::string() : base.substr(0, slash + 1));
  }
  std::string query;
  // The query is split off so that path cleaning cannot alter it, and it is appended unchanged at
  // the end.
  if (std::size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  const bool trailing = !url.empty() && url.back() == '/';
  std::string cleaned = CleanPath(url);
  // The trailing slash is put back only when cleaning dropped it, so "/a/./b/" ends as "/a/b/".
  if (trailing && cleaned.back() != '/') cleaned.push_back('/');
  return cleaned + query;
}

}  // namespace

Router::Router() {
  PrintDebugLine("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                 " - using env:\texport DEPOT_MODE=release\n");
}

void Router::Use(NamedHandler middleware) {
  global_.push_back(std::move(middleware));
  // This is a full copy of all global middleware after every Use, so 404 handling always sees
  // every middleware. A route sees only the middleware added before it.
  no_route_chain_ = global_;
}

void Router::AddRoute(std::string method, std::string pattern, std::vector<NamedHandler> handlers) {
  Route route;
  route.method = std::move(method);
  route.pattern = std::move(pattern);
  if (std::size_t star = route.pattern.find("/*"); star != std::string::npos) {
    route.prefix = route.pattern.substr(0, star + 1);
    route.param_name = route.pattern.substr(star + 2);
  }
  route.chain = global_;
  for (auto& handler : handlers) route.chain.push_back(std::move(handler));
  char count[64];
  std::snprintf(count, sizeof count, " (%zu handlers)", route.chain.size());
  // The printed name is that of the chain's last handler, so a route needs at least one handler or
  // global middleware.
  PrintDebugLine(PadRight(route.method, 6) + " " + PadRight(route.pattern, 25) + " --> " +
                 route.chain.back().name + count);
  routes_.push_back(std::move(route));
}

void Router::AddStaticRoute(const std::string& prefix, NamedHandler handler) {
  std::string pattern = prefix + "/*filepath";
  // The handler is copied for GET before it is moved into HEAD; reversing these two lines would
  // give HEAD an empty handler.
  AddRoute("GET", pattern, {handler});
  AddRoute("HEAD", pattern, {std::move(handler)});
}

bool Router::HasRoutesFor(const std::string& method) const {
  for (const auto& route : routes_)
    if (route.method == method) return true;
  return false;
}

const Router::Route* Router::Match(const std::string& method, const std::string& path) const {
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    if (route.prefix.empty() ? path == route.pattern : path.starts_with(route.prefix)) return &route;
  }
  return nullptr;
}

void Router::Dispatch(RequestContext& ctx) const {
  const Request& request = ctx.request();
  // A method with no routes skips both matching and the redirect and goes straight to the 404
  // path.
  if (HasRoutesFor(request.method)) {
    if (const Route* route = Match(request.method, request.path)) {
      if (!route->prefix.empty())
        ctx.SetParam(route->param_name, request.path.substr(route->prefix.size() - 1));
      ctx.RunChain(route->chain);
      // Headers are sent after the chain so that a handler that wrote nothing still gets a
      // response.
      ctx.SendHeaderNow();
      return;
    }
    // CONNECT and the root path are never redirected.
    if (request.method != "CONNECT" && request.path != "/") {
      const std::string& path = request.path;
      bool slash_differs = false;
      // "/a/" is retried as "/a", and "/a" as "/a/". A redirect happens only when that other form
      // has a route.
      if (path.size() > 1 && path.back() == '/')
        slash_differs = Match(request.method, path.substr(0, path.size() - 1)) != nullptr;
      else
        slash_differs = Match(request.method, path + "/") != nullptr;
      if (slash_differs) {
        RedirectTrailingSlash(ctx);
        return;
      }
    }
  }

  // 404 is recorded before the no-route chain runs, so middleware there such as the access log
  // sees it. A handler that set another status gets only the headers, with no body.
  ctx.RecordStatus(404);
  ctx.RunChain(no_route_chain_);
  if (ctx.HeaderSent()) return;
  if (ctx.Status() != 404) {
    ctx.SendHeaderNow();
    return;
  }
  ctx.ReplyHeaders().Set("Content-Type", "text/plain");
  // A failed body write can only be logged at this point, because the status line may already be
  // on the wire.
  if (auto written = ctx.WriteWholeBody(kNotFoundBody); !written)
    PrintDebugLine("cannot write message to writer during serve error: " + written.error().message);
}

void Router::RedirectTrailingSlash(RequestContext& ctx) const {
  const Request& request = ctx.request();
  std::string base = request.path;
  if (const std::string* forwarded = request.Header("X-Forwarded-Prefix")) {
    std::string cleaned = CleanPath(*forwarded);
    // A prefix that cleans to "." adds nothing. Otherwise prefix "/api" and path "/users/" give
    // base "/api//users/"; CleanRedirectTarget later folds the double slash.
    if (cleaned != ".") base = SafePrefix(cleaned) + "/" + request.path;
  }
  std::string target;
  if (base.size() > 1 && base.back() == '/') target = base.substr(0, base.size() - 1);
  else target = base + "/";

  // GET gets 301. Other methods get 307, which tells the client to repeat the same method and
  // body.
  const int code = request.method == "GET" ? 301 : 307;
  std::string url = PathReference(target);
  if (request.has_query) url.append("?").append(request.raw_query);
  PrintDebugLine("redirecting request " + std::to_string(code) + ": " + target + " --> " + url);

  std::string location = PercentEncodeNonAscii(CleanRedirectTarget(url, target));
  ctx.ReplyHeaders().Set("Location", location);
  if (request.method == "GET" || request.method == "HEAD")
    ctx.ReplyHeaders().Set("Content-Type", "text/html; charset=utf-8");
  ctx.RecordStatus(code);
  // Only GET carries the HTML link body. HEAD gets the Content-Type but sends headers alone.
  if (request.method == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(code)) +
                       "</a>.\n\n";
    [[maybe_unused]] auto written = ctx.WriteWholeBody(body);
  } else {
    ctx.SendHeaderNow();
  }
}

}  // namespace depot
