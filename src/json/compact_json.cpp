#include "json/compact_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace depot {
namespace {

// What a string byte needs: most bytes are copied as part of a run, so the table only tells
// the scanner where a run has to stop.
enum ByteClass : std::uint8_t {
  kPlain = 0,
  kEscape,     // ASCII that is written as an escape
  kMultiByte,  // a UTF-8 lead byte or a stray byte; checked as a sequence
};

constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int byte = 0; byte < 0x20; ++byte) classes[byte] = kEscape;
  for (unsigned char byte : {'"', '\\', '<', '>', '&'}) classes[byte] = kEscape;
  for (int byte = 0x80; byte < 0x100; ++byte) classes[byte] = kMultiByte;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = MakeByteClasses();

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendAsciiEscape(unsigned char byte, std::string& out) {
  switch (byte) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      // Other control bytes and the HTML-significant < > & all fit in \u00XX.
      const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

std::uint64_t LoadWord(const unsigned char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether any of the eight bytes in `word` might not be plain; a false alarm only sends the
// scanner to the byte table. Not plain: below 0x20, the quote, the backslash, < > &, and 0x80 up.
bool HasSpecialByte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; };
  auto has_byte = [&](unsigned char byte) { return has_zero_byte(word ^ (kOnes * byte)); };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
  return ((word & kHighBits) | below_space | has_byte('"') | has_byte('\\') | has_byte('<') |
          has_byte('>') | has_byte('&')) != 0;
}

void AppendQuoted(std::string_view text, std::string& out) {
  out.push_back('"');
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const unsigned char* run = begin;  // start of the bytes not yet copied
  const unsigned char* at = begin;
  auto flush_run = [&] { out.append(reinterpret_cast<const char*>(run), at - run); };
  while (at < end) {
    if (end - at >= 8 && !HasSpecialByte(LoadWord(at))) {
      at += 8;
      continue;
    }
    const std::uint8_t byte_class = kByteClasses[*at];
    if (byte_class == kPlain) {
      ++at;
      continue;
    }
    if (byte_class == kEscape) {
      flush_run();
      AppendAsciiEscape(*at, out);
      run = ++at;
      continue;
    }
    const std::size_t length = WellFormedSequenceLength(at, end);
    if (length == 0) {
      flush_run();
      out.append("\\ufffd");
      run = ++at;
    } else if (length == 3 && at[0] == 0xE2 && at[1] == 0x80 && (at[2] == 0xA8 || at[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript, so they never go out raw.
      flush_run();
      out.append(at[2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = at += 3;
    } else {
      at += length;
    }
  }
  flush_run();
  out.push_back('"');
}

void AppendInteger(std::int64_t value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// Shortest round-trip digits, in plain notation for magnitudes in [1e-6, 1e21) and in exponent
// notation ("1e+21", "1.2345e-7") outside it. NaN and the infinities have no JSON form; they are
// written as null so that the text stays valid JSON (the reader never produces them).
void AppendDouble(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return;
  }
  const double magnitude = std::fabs(value);
  // Below 2^53 every whole number is a double of its own, so its shortest digits are the
  // integer's; the common case of counts and ids skips the digit search.
  if (magnitude < 0x1p53 && value == std::trunc(value)) {
    AppendInteger(static_cast<std::int64_t>(value), out);
    return;
  }

  // The scientific form carries the shortest digits: "-d.ddde-XX", the exponent in two or three
  // digits.
  char scientific[32];
  const char* const scientific_end =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
  const char* const e = scientific_end[-4] == 'e' ? scientific_end - 4 : scientific_end - 5;
  int exponent = 0;
  for (const char* digit = e + 2; digit < scientific_end; ++digit) exponent = exponent * 10 + (*digit - '0');
  if (e[1] == '-') exponent = -exponent;

  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // Keep the mantissa as it is and write the exponent without leading zeros.
    char tail[6] = {'e', e[1]};
    const char* const tail_end = std::to_chars(tail + 2, tail + sizeof tail, exponent < 0 ? -exponent : exponent).ptr;
    out.append(scientific, static_cast<std::size_t>(e - scientific));
    out.append(tail, static_cast<std::size_t>(tail_end - tail));
    return;
  }

  const bool negative = value < 0;
  const char* const mantissa = scientific + (negative ? 1 : 0);
  char digits[20];
  digits[0] = mantissa[0];
  const std::size_t fraction_digits = e - mantissa > 1 ? static_cast<std::size_t>(e - mantissa - 2) : 0;
  std::memcpy(digits + 1, mantissa + 2, fraction_digits);
  const std::size_t digit_count = 1 + fraction_digits;

  char text[48];
  char* write = text;
  if (negative) *write++ = '-';
  if (exponent < 0) {
    const std::size_t leading_zeros = static_cast<std::size_t>(-exponent - 1);
    *write++ = '0';
    *write++ = '.';
    std::memset(write, '0', leading_zeros);
    write += leading_zeros;
    std::memcpy(write, digits, digit_count);
    write += digit_count;
  } else {
    const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digit_count <= integer_digits) {
      std::memcpy(write, digits, digit_count);
      std::memset(write + digit_count, '0', integer_digits - digit_count);
      write += integer_digits;
    } else {
      std::memcpy(write, digits, integer_digits);
      write += integer_digits;
      *write++ = '.';
      std::memcpy(write, digits + integer_digits, digit_count - integer_digits);
      write += digit_count - integer_digits;
    }
  }
  out.append(text, static_cast<std::size_t>(write - text));
}

// A container being written and where its walk resumes; a stack of these replaces recursion,
// so nesting depth costs heap, not call stack.
struct OpenContainer {
  const JsonValue::Array* array = nullptr;  // set for an array
  std::size_t next_index = 0;
  const JsonValue::Object* object = nullptr;  // set for an object
  JsonValue::Object::const_iterator next_member;
};

// Appends a scalar, or the opening bracket of a non-empty container which it then pushes.
void AppendOrOpen(const JsonValue& value, std::string& out, std::vector<OpenContainer>& open) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull: out.append("null"); return;
    case JsonValue::Kind::kBool: out.append(value.AsBool() ? "true" : "false"); return;
    case JsonValue::Kind::kInteger: AppendInteger(value.AsInteger(), out); return;
    case JsonValue::Kind::kNumber: AppendDouble(value.AsNumber(), out); return;
    case JsonValue::Kind::kString: AppendQuoted(value.AsString(), out); return;
    case JsonValue::Kind::kArray: {
      const auto& array = value.AsArray();
      if (array.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      open.push_back(OpenContainer{.array = &array, .next_member = {}});
      return;
    }
    case JsonValue::Kind::kObject: {
      const auto& object = value.AsObject();
      if (object.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      open.push_back(OpenContainer{.object = &object, .next_member = object.begin()});
      return;
    }
  }
}

}  // namespace

void AppendCompactJson(const JsonValue& value, std::string& out) {
  std::vector<OpenContainer> open;
  AppendOrOpen(value, out, open);
  while (!open.empty()) {
    OpenContainer& top = open.back();
    const JsonValue* next;
    if (top.array) {
      if (top.next_index == top.array->size()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.next_index > 0) out.push_back(',');
      next = &(*top.array)[top.next_index++];
    } else {
      if (top.next_member == top.object->end()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.next_member != top.object->begin()) out.push_back(',');
      AppendQuoted(top.next_member->first, out);
      out.push_back(':');
      next = &top.next_member->second;
      ++top.next_member;
    }
    AppendOrOpen(*next, out, open);  // may push, so `top` is not used after this
  }
}

std::string CompactJson(const JsonValue& value) {
  std::string out;
  AppendCompactJson(value, out);
  return out;
}

namespace {

// A container of a document being written and where its walk resumes.
struct OpenNode {
  JsonDocument::Node node;
  std::optional<JsonDocument::Node> next_element;  // arrays
  std::size_t next_member = 0;                     // objects
  bool started = false;
};

// Appends a scalar, or the opening bracket of a non-empty container which it then pushes.
void AppendOrOpen(const JsonDocument::Node& node, std::string& out, std::vector<OpenNode>& open) {
  switch (node.kind()) {
    case JsonDocument::Kind::kNull: out.append("null"); return;
    case JsonDocument::Kind::kBool: out.append(node.AsBool() ? "true" : "false"); return;
    case JsonDocument::Kind::kNumber: AppendDouble(node.AsNumber(), out); return;
    case JsonDocument::Kind::kString: AppendQuoted(node.AsString(), out); return;
    case JsonDocument::Kind::kArray: {
      std::optional<JsonDocument::Node> first = node.FirstElement();
      if (!first) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      open.push_back(OpenNode{node, first});
      return;
    }
    case JsonDocument::Kind::kObject:
      if (node.MemberCount() == 0) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      open.push_back(OpenNode{node, std::nullopt});
      return;
  }
}

}  // namespace

std::string CompactJson(const JsonDocument& document) {
  std::string out;
  std::vector<OpenNode> open;
  AppendOrOpen(document.root(), out, open);
  while (!open.empty()) {
    OpenNode& top = open.back();
    std::optional<JsonDocument::Node> next;
    if (top.node.kind() == JsonDocument::Kind::kArray) {
      if (!top.next_element) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      next = top.next_element;
      top.next_element = next->NextElement(top.node);
      if (std::exchange(top.started, true)) out.push_back(',');
    } else {
      if (top.next_member == top.node.MemberCount()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.next_member > 0) out.push_back(',');
      AppendQuoted(top.node.MemberKey(top.next_member), out);
      out.push_back(':');
      next = top.node.MemberValue(top.next_member++);
    }
    AppendOrOpen(*next, out, open);  // may push, so `top` is not used after this
  }
  return out;
}

}  // namespace depot
