#pragma once
// The content type of bytes whose file name says nothing: the MIME sniffing rules for a resource
// of unknown type (WHATWG), over the first bytes of the file.

#include <cstddef>
#include <string_view>

namespace depot {

// How many leading bytes the sniffing looks at; callers read no more than this.
inline constexpr std::size_t kSniffLength = 512;

// The content type that `head` (the first bytes of a file, at most kSniffLength of them count)
// looks like: HTML, XML, PDF, PostScript, images, audio and video, fonts, archives; then
// "text/plain; charset=utf-8" for bytes without binary control bytes, else
// "application/octet-stream". Text types name their charset.
std::string_view SniffContentType(std::string_view head);

}  // namespace depot
