#pragma once
// The extension of an uploaded file's name, and the extensions that count as images.

#include <array>
#include <string>
#include <string_view>

namespace depot {

// Tested in this order; an extension is an image only when it equals one of them exactly.
inline constexpr std::array<std::string_view, 6> ImageExtensions = {".png", ".jpg", ".gif",
                                                                    ".jpeg", ".webp", ".svg"};

// The last "." of the name and what follows it, lower-cased; empty when a "/" comes after the
// last dot or the name has no dot. ASCII-only extensions change only A–Z; others are mapped per
// character by the Unicode simple lower-case mapping, with bytes that are not UTF-8 as U+FFFD.
std::string UploadExt(std::string_view file_name);

bool IsImageExtension(std::string_view ext);

}  // namespace depot
