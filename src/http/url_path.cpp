/*
 * Cleans paths in one left-to-right scan over their segments, building the result in a single
 * string. Percent-encodes text through one shared byte loop, where each caller supplies the test
 * for the bytes that stay as they are.
 */
#include "http/url_path.h"

#include <vector>


namespace depot {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `floor` is where ".." may no longer back up: after the root, or after leading ".." segments.
  std::size_t floor = out.size();
  std::size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == path.size() || path[i + 2] == '/')) {
      i += 2;
      // Backs up one segment by cutting at its leading slash: for "a/b/.." the cut lands at index
      // 1 and leaves "a", and for "a/.." it stops at floor 0 and leaves "".
      if (out.size() > floor) {
        std::size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < path.size() && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

template <class Keep>
std::string PercentEncode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble first, then low, so byte 0x20 becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string PercentEncodePath(std::string_view path) {
  return PercentEncode(path, [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string PercentEncodeNonAscii(std::string_view text) {
  return PercentEncode(text, [](unsigned char c) { return c < 0x80; });
}

}  // namespace depot
