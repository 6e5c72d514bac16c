#pragma once
// A text in double quotes with backslash escapes, as the console and error texts print it:
// quote and backslash escaped, \a \b \f \n \r \t \v, other control bytes and bytes that are not
// UTF-8 as \xHH, other non-printable characters as \uHHHH or \UHHHHHHHH, printable ones raw.

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace depot {

std::string QuoteText(std::string_view bytes);
void AppendQuotedText(std::string& out, std::string_view bytes);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintableRune(char32_t rune);


}  // namespace depot
