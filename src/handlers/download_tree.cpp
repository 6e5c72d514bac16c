#include "handlers/download_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/decimal_text.h"
#include "base/unique_fd.h"

#include "http/byte_ranges.h"
#include "http/content_sniffing.h"
#include "http/http_date.h"
#include "http/mime_types.h"
#include "http/preconditions.h"
#include "http/url_path.h"
#include "base/system_error_text.h"
#include "storage/temp_file.h"

namespace depot {
namespace {

// Listings are switched off: a folder without index.html shows this page, with status 404.
constexpr std::string_view kEmptyListing =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n";

// O_NONBLOCK: a FIFO left in the tree must not hold the connection at open; it is refused below.
int OpenForReading(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// `root` joined with `filepath` cleaned as a rooted path, so no ".." leaves the folder.
std::string NameInsideFolder(std::string_view root, std::string_view filepath) {
  std::string cleaned;
  if (filepath.starts_with('/')) {
    cleaned = CleanPath(filepath);
  } else {
    std::string rooted(1, '/');
    rooted.append(filepath);
    cleaned = CleanPath(rooted);
  }
  std::string name;
  name.reserve(root.size() + cleaned.size());
  name.append(root);
  if (cleaned != "/") name.append(cleaned);
  return name;
}

// The last segment of a path, trailing slashes ignored: "b" for "/a/b/".
std::string_view LastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsReadOnlyMethod(const RequestContext& ctx) {
  return ctx.Method() == "GET" || ctx.Method() == "HEAD";
}

std::optional<std::string_view> HeaderValue(const Request& request, std::string_view name) {
  if (const std::string* value = request.Header(name)) return std::string_view(*value);
  return std::nullopt;
}

// A relative redirect with an empty body; the query of the request goes along.
void Redirect(RequestContext& ctx, std::string location) {
  const Request& request = ctx.request();
  if (!request.raw_query.empty()) location.append("?").append(request.raw_query);
  ctx.SetHeader("Location", location);
  ctx.RecordStatus(301);
  ctx.SendHeaderNow();
}

// "<segment>/" as a relative reference: escaped, and kept from reading as a scheme ("a:b/").
std::string FolderLocation(std::string_view segment) {
  std::string encoded = PercentEncodePath(segment);
  encoded.push_back('/');
  if (encoded.find(':') < encoded.find('/')) encoded.insert(0, "./");
  return encoded;
}

void ReplyPlainError(RequestContext& ctx, int status, std::string_view message) {
  ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  ctx.SetHeader("Content-Length", DecimalText(message.size()));
  ctx.RecordStatus(status);
  [[maybe_unused]] auto written = ctx.WriteBody(message);  // a client gone costs nothing more
}

void ReplyNotModified(RequestContext& ctx) {
  ctx.RecordStatus(304);
  ctx.SendHeaderNow();
}

// The type by the name's extension, else by sniffing the first bytes (read only when needed).
Result<std::string_view> ContentTypeOf(int fd, std::string_view name, std::string_view extension) {
  std::string_view type = ContentTypeByExtension(extension);
  if (!type.empty()) return type;
  char head[kSniffLength];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PathFailure("read", name, errno);
  return SniffContentType(std::string_view(head, static_cast<std::size_t>(n)));
}

void SendFileBytes(RequestContext& ctx, int status, int fd, ByteRange range) {
  ctx.SetHeader("Content-Length", DecimalText(range.length));
  ctx.RecordStatus(status);
  if (ctx.IsHead()) return ctx.SendHeaderNow();
  [[maybe_unused]] auto written = ctx.WriteFileBody(fd, range.start, range.length);
}

void SendMultipart(RequestContext& ctx, int fd, const RangeSelection& selection,
                   std::uint64_t size, std::string_view type) {
  const MultipartLayout layout = LayOutMultipart(selection.ranges, size, type, RandomBoundary());
  if (!layout.content_length) {  // a body too long to announce: the file itself is shorter
    ctx.SetHeader("Content-Type", type);
    return SendFileBytes(ctx, 200, fd, {0, size});
  }
  ctx.SetHeader("Content-Type", layout.content_type);
  ctx.SetHeader("Content-Length", DecimalText(*layout.content_length));
  ctx.RecordStatus(206);
  if (ctx.IsHead()) return ctx.SendHeaderNow();
  for (std::size_t i = 0; i < selection.ranges.size(); ++i) {
    if (!ctx.WriteBody(layout.part_heads[i])) return;
    if (!ctx.WriteFileBody(fd, selection.ranges[i].start, selection.ranges[i].length)) return;
  }
  [[maybe_unused]] auto written = ctx.WriteBody(layout.closing);
}

void ServeFile(RequestContext& ctx, std::string_view name, int fd, const struct stat& info,
               std::string_view extension) {
  const Request& request = ctx.request();
  const std::int64_t modified = info.st_mtim.tv_sec;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  ctx.SetHeader("Last-Modified", FormatHttpDate(modified));

  const ConditionalHeaders conditions{
      .if_match = HeaderValue(request, "If-Match"),
      .if_unmodified_since = HeaderValue(request, "If-Unmodified-Since"),
      .if_none_match = HeaderValue(request, "If-None-Match"),
      .if_modified_since = HeaderValue(request, "If-Modified-Since"),
  };
  switch (EvaluatePreconditions(conditions, IsReadOnlyMethod(ctx), modified)) {
    case PreconditionOutcome::kNotModified:
      return ReplyNotModified(ctx);
    case PreconditionOutcome::kPreconditionFailed:
      return ReplyPlainError(ctx, 412, "412 precondition failed\n");
    case PreconditionOutcome::kProceed:
      break;
  }

  const Result<std::string_view> found_type = ContentTypeOf(fd, name, extension);
  if (!found_type) {
    ctx.RecordError(found_type.error().message);
    return ReplyPlainError(ctx, 500, "500 internal server error\n");
  }
  const std::string_view type = *found_type;
  ctx.SetHeader("Accept-Ranges", "bytes");

  RangeSelection selection;
  if (const std::string* range = request.Header("Range");
      range != nullptr && RangeStillApplies(HeaderValue(request, "If-Range"), modified))
    selection = SelectByteRanges(*range, size);

  switch (selection.answer) {
    case RangeAnswer::kWholeFile:
      ctx.SetHeader("Content-Type", type);
      return SendFileBytes(ctx, 200, fd, {0, size});
    case RangeAnswer::kUnsatisfiable:
      ctx.SetHeader("Content-Range", UnsatisfiedRangeValue(size));
      return ReplyPlainError(ctx, 416, "416 requested range not satisfiable\n");
    case RangeAnswer::kPartial:
      break;
  }
  if (selection.ranges.size() == 1) {
    ctx.SetHeader("Content-Type", type);
    ctx.SetHeader("Content-Range", ContentRangeValue(selection.ranges[0], size));
    return SendFileBytes(ctx, 206, fd, selection.ranges[0]);
  }
  SendMultipart(ctx, fd, selection, size, type);
}

// A folder asked with its trailing slash: its index.html, else the empty listing page.
void ServeFolder(RequestContext& ctx, std::string_view name, int folder_fd,
                 const struct stat& folder) {
  if (const UniqueFd index(OpenForReading(folder_fd, "index.html")); index.valid()) {
    struct stat info {};
    if (::fstat(index.get(), &info) == 0 && S_ISREG(info.st_mode)) {
      const std::string index_name = std::string(name) + "/index.html";
      return ServeFile(ctx, index_name, index.get(), info, ".html");
    }
  }
  const std::int64_t modified = folder.st_mtim.tv_sec;
  ctx.SetHeader("Last-Modified", FormatHttpDate(modified));
  const std::string* since = ctx.request().Header("If-Modified-Since");
  if (since != nullptr && IsReadOnlyMethod(ctx) && UnmodifiedSince(*since, modified))
    return ReplyNotModified(ctx);
  ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
  ctx.SetHeader("Content-Length", DecimalText(kEmptyListing.size()));
  // The 404 recorded at the start stays: there is nothing to list.
  [[maybe_unused]] auto written = ctx.WriteBody(kEmptyListing);
}

void ServeDownloadTree(RequestContext& ctx, const DownloadTreeConfig& config) {
  // Stored files come from anyone: a browser must neither guess them into HTML nor run their
  // script in depot's origin, whichever reply of the tree it gets.
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  ctx.SetHeader("Content-Security-Policy", "sandbox");
  ctx.RecordStatus(404);
  // The request path below the route's prefix: "/files/a.png" for "/download/files/a.png".
  std::string_view path = ctx.Param("filepath");
  if (path.empty()) path = "/";
  const std::string name = NameInsideFolder(config.root, path);
  // A decoded NUL would cut the name short inside open(); no stored name holds one. A file
  // still being written is nobody's business: it is missing until it is in place.
  const bool hidden = name.find('\0') != std::string::npos || IsTempFileName(LastSegment(name));
  const UniqueFd file(hidden ? -1 : OpenForReading(AT_FDCWD, name.c_str()));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 ||
      !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
    // Nothing is written: the router answers the recorded 404 with an empty body.
    ctx.RecordStatus(404);
    ctx.EndChain();
    return;
  }

  if (path.ends_with("/index.html")) return Redirect(ctx, "./");
  if (S_ISDIR(info.st_mode)) {
    if (!path.ends_with('/')) return Redirect(ctx, FolderLocation(LastSegment(path)));
    return ServeFolder(ctx, name, file.get(), info);
  }
  if (path.ends_with('/')) return Redirect(ctx, "../" + PercentEncodePath(LastSegment(path)));
  ServeFile(ctx, name, file.get(), info, FileExtension(name));
}

}  // namespace

NamedHandler DownloadTree(DownloadTreeConfig config) {
  return {"depot::ServeDownloadTree",
          [config = std::move(config)](RequestContext& ctx) { ServeDownloadTree(ctx, config); }};
}

}  // namespace depot
