#include "json/json_reader.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace depot {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

enum StringByte : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kNonAscii };

constexpr std::array<std::uint8_t, 256> MakeStringBytes() {
  std::array<std::uint8_t, 256> classes{};
  for (int byte = 0; byte < 0x20; ++byte) classes[byte] = kControl;
  classes['"'] = kQuote;
  classes['\\'] = kBackslash;
  for (int byte = 0x80; byte < 0x100; ++byte) classes[byte] = kNonAscii;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kStringBytes = MakeStringBytes();

// The code unit of the four hex digits at `at`, or nothing when they are not four hex digits.
std::optional<std::uint32_t> ReadHex4(const unsigned char* at, const unsigned char* end) {
  if (end - at < 4) return std::nullopt;
  std::uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char digit = at[i];
    std::uint32_t value;
    if (digit >= '0' && digit <= '9') value = digit - '0';
    else if (digit >= 'a' && digit <= 'f') value = digit - 'a' + 10;
    else if (digit >= 'A' && digit <= 'F') value = digit - 'A' + 10;
    else return std::nullopt;
    unit = unit << 4 | value;
  }
  return unit;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one document with an explicit stack of open containers, so that nesting depth costs
// heap rather than call stack. Any grammar error ends the read with nothing.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), end_(begin_ + text.size()),
        at_(begin_) {}

  std::optional<JsonValue> ReadDocument();

 private:
  // A container being filled; `key` names the member whose value is read next.
  struct OpenContainer {
    JsonValue value;
    std::string key;
  };

  void SkipSpace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  bool ReadMemberName(std::string& key);
  bool ReadScalar(JsonValue& out);
  bool ReadString(std::string& out);
  bool ReadEscape(std::string& out);
  bool ReadNumber(JsonValue& out);
  bool ReadWord(std::string_view word);

  const unsigned char* const begin_;
  const unsigned char* const end_;
  const unsigned char* at_;
};

std::optional<JsonValue> DocumentReader::ReadDocument() {
  std::vector<OpenContainer> open;
  JsonValue finished;
  for (;;) {
    // One value starts here: a scalar is finished at once, a container is opened.
    SkipSpace();
    if (at_ == end_) return std::nullopt;
    if (*at_ == '{' || *at_ == '[') {
      if (open.size() == kMaxJsonNesting) return std::nullopt;
      const bool is_object = *at_++ == '{';
      open.push_back({is_object ? JsonValue::EmptyObject() : JsonValue::EmptyArray(), {}});
      SkipSpace();
      if (at_ < end_ && *at_ == (is_object ? '}' : ']')) {
        ++at_;
        finished = std::move(open.back().value);
        open.pop_back();
      } else {
        if (is_object && !ReadMemberName(open.back().key)) return std::nullopt;
        continue;
      }
    } else if (!ReadScalar(finished)) {
      return std::nullopt;
    }

    // Hand the finished value to its container, closing every container that ends here.
    for (;;) {
      if (open.empty()) {
        SkipSpace();
        if (at_ != end_) return std::nullopt;
        return finished;
      }
      OpenContainer& top = open.back();
      const bool is_object = top.value.kind() == JsonValue::Kind::kObject;
      if (is_object)
        top.value.AsObject().insert_or_assign(std::move(top.key), std::move(finished));  // last wins
      else
        top.value.AsArray().push_back(std::move(finished));
      SkipSpace();
      if (at_ == end_) return std::nullopt;
      const unsigned char next = *at_++;
      if (next == ',') {
        if (is_object && !ReadMemberName(top.key)) return std::nullopt;
        break;
      }
      if (next != (is_object ? '}' : ']')) return std::nullopt;
      finished = std::move(top.value);
      open.pop_back();
    }
  }
}

bool DocumentReader::ReadMemberName(std::string& key) {
  SkipSpace();
  if (at_ == end_ || *at_ != '"') return false;
  ++at_;
  if (!ReadString(key)) return false;
  SkipSpace();
  if (at_ == end_ || *at_ != ':') return false;
  ++at_;
  return true;
}

bool DocumentReader::ReadScalar(JsonValue& out) {
  switch (*at_) {
    case '"': {
      ++at_;
      std::string text;
      if (!ReadString(text)) return false;
      out = JsonValue(std::move(text));
      return true;
    }
    case 't': out = JsonValue(true); return ReadWord("true");
    case 'f': out = JsonValue(false); return ReadWord("false");
    case 'n': out = JsonValue(); return ReadWord("null");
    default: return ReadNumber(out);
  }
}

bool DocumentReader::ReadWord(std::string_view word) {
  if (static_cast<std::size_t>(end_ - at_) < word.size() ||
      std::string_view(reinterpret_cast<const char*>(at_), word.size()) != word)
    return false;
  at_ += word.size();
  return true;
}

// Reads the rest of a string whose opening quote is behind `at_`; runs of plain bytes are
// appended in one piece.
bool DocumentReader::ReadString(std::string& out) {
  out.clear();
  const unsigned char* run = at_;
  auto flush_run = [&] { out.append(reinterpret_cast<const char*>(run), at_ - run); };
  while (at_ < end_) {
    switch (kStringBytes[*at_]) {
      case kPlain:
        ++at_;
        break;
      case kQuote:
        flush_run();
        ++at_;
        return true;
      case kControl:
        return false;
      case kBackslash:
        flush_run();
        if (!ReadEscape(out)) return false;
        run = at_;
        break;
      case kNonAscii:
        if (const std::size_t length = WellFormedSequenceLength(at_, end_); length > 0) {
          at_ += length;
        } else {
          flush_run();
          out.append(kReplacementCharacter);
          run = ++at_;
        }
        break;
    }
  }
  return false;  // no closing quote
}

bool DocumentReader::ReadEscape(std::string& out) {
  ++at_;  // the backslash
  if (at_ == end_) return false;
  switch (*at_++) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return false;
  }
  const std::optional<std::uint32_t> unit = ReadHex4(at_, end_);
  if (!unit) return false;
  at_ += 4;
  std::uint32_t code_point = *unit;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) {
    // Only a high surrogate directly followed by an escaped low one makes a character; an
    // escape that follows without pairing is read on its own.
    std::optional<std::uint32_t> low;
    if (code_point <= 0xDBFF && end_ - at_ >= 6 && at_[0] == '\\' && at_[1] == 'u')
      low = ReadHex4(at_ + 2, end_);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
      at_ += 6;
    } else {
      code_point = 0xFFFD;
    }
  }
  AppendUtf8(code_point, out);
  return true;
}

// Checks the number grammar, then converts with from_chars. Beyond the double range the value
// is null; below it, a zero of the number's sign.
bool DocumentReader::ReadNumber(JsonValue& out) {
  const char* const start = reinterpret_cast<const char*>(at_);
  const char* const end = reinterpret_cast<const char*>(end_);
  const char* at = start;
  const bool negative = at < end && *at == '-';
  if (negative) ++at;
  if (at == end || !IsDigit(*at)) return false;
  // The decimal exponent of the first significant digit, were the number written as d.ddd;
  // only needed to tell overflow from underflow, so it saturates.
  long long magnitude = 0;
  if (*at == '0') {
    ++at;
    magnitude = -1;
  } else {
    while (at < end && IsDigit(*at)) {
      ++at;
      ++magnitude;
    }
    --magnitude;
  }
  const bool integer_part_zero = magnitude < 0;
  if (at < end && *at == '.') {
    ++at;
    if (at == end || !IsDigit(*at)) return false;
    bool significant_seen = !integer_part_zero;
    while (at < end && IsDigit(*at)) {
      if (!significant_seen) {
        if (*at == '0') --magnitude;
        else significant_seen = true;
      }
      ++at;
    }
  }
  if (at < end && (*at == 'e' || *at == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < end && (*at == '+' || *at == '-')) exponent_negative = *at++ == '-';
    if (at == end || !IsDigit(*at)) return false;
    long long exponent = 0;
    for (; at < end && IsDigit(*at); ++at)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*at - '0');
    magnitude += exponent_negative ? -exponent : exponent;
  }

  double value = 0;
  const auto result = std::from_chars(start, at, value);
  if (result.ec == std::errc::result_out_of_range)
    out = magnitude > 0 ? JsonValue() : JsonValue(negative ? -0.0 : 0.0);
  else
    out = JsonValue(value);
  at_ = reinterpret_cast<const unsigned char*>(at);
  return true;
}

}  // namespace

JsonValue ReadPostedDocument(std::string_view text) {
  // Only an object or null at the top is kept; every other value would read as {} anyway, so
  // it is not decoded at all.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != 'n'))
    return JsonValue::EmptyObject();
  std::optional<JsonValue> document = DocumentReader(text).ReadDocument();
  if (!document) return JsonValue::EmptyObject();
  return std::move(*document);
}

}  // namespace depot
