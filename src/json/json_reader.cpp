#include "json/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "json/json_document.h"

namespace depot {
namespace {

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

std::size_t Utf8Length(std::uint32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// Where a decoded string goes: counted on the first pass, written on the second.
struct CountingText {
  std::size_t bytes = 0;
  void Append(const unsigned char* at, std::size_t length) { bytes += length; }
  void AppendCodePoint(std::uint32_t code_point) { bytes += Utf8Length(code_point); }
};
struct StoredText {
  std::string& out;
  void Append(const unsigned char* at, std::size_t length) { out.append(reinterpret_cast<const char*>(at), length); }
  void AppendCodePoint(std::uint32_t code_point) { AppendUtf8(code_point, out); }
};

// A number as it stands in the text, checked against the grammar.
struct NumberText {
  std::string_view digits;
  bool negative;
  // The decimal exponent of the first significant digit, were the number written as d.ddd;
  // only needed to tell overflow from underflow, so it saturates.
  long long magnitude;
};

// Reads one document with an explicit stack of open containers, so that nesting depth costs
// heap rather than call stack, and reports what it finds to `Handler`. Any grammar error ends
// the read with false. The handler has: Scalar(kind, bool), Number(NumberText), Text() giving
// the string sink, StringEnd(), Open(is_object), Key() after a member name, Close().
template <class Handler>
class DocumentReader {
 public:
  DocumentReader(std::string_view text, Handler& handler)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), end_(begin_ + text.size()),
        at_(begin_), handler_(handler) {}

  bool ReadDocument();

 private:
  void SkipSpace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  bool ReadMemberName();
  bool ReadScalar();
  bool ReadString();
  template <class Text>
  bool ReadEscape(Text& out);
  bool ReadNumber();
  bool ReadWord(std::string_view word);

  const unsigned char* const begin_;
  const unsigned char* const end_;
  const unsigned char* at_;
  Handler& handler_;
};

template <class Handler>
bool DocumentReader<Handler>::ReadDocument() {
  std::vector<bool> open;  // whether each open container is an object
  for (;;) {
    // One value starts here: a scalar is finished at once, a container is opened.
    SkipSpace();
    if (at_ == end_) return false;
    if (*at_ == '{' || *at_ == '[') {
      if (open.size() == kMaxJsonNesting) return false;
      const bool is_object = *at_++ == '{';
      open.push_back(is_object);
      handler_.Open(is_object);
      SkipSpace();
      if (at_ < end_ && *at_ == (is_object ? '}' : ']')) {
        ++at_;
        open.pop_back();
        handler_.Close();
      } else {
        if (is_object && !ReadMemberName()) return false;
        continue;
      }
    } else if (!ReadScalar()) {
      return false;
    }

    // A value has ended: go on in its container, closing every container that ends here.
    for (;;) {
      if (open.empty()) {
        SkipSpace();
        return at_ == end_;
      }
      const bool is_object = open.back();
      SkipSpace();
      if (at_ == end_) return false;
      const unsigned char next = *at_++;
      if (next == ',') {
        if (is_object && !ReadMemberName()) return false;
        break;
      }
      if (next != (is_object ? '}' : ']')) return false;
      open.pop_back();
      handler_.Close();
    }
  }
}

template <class Handler>
bool DocumentReader<Handler>::ReadMemberName() {
  SkipSpace();
  if (at_ == end_ || *at_ != '"') return false;
  ++at_;
  if (!ReadString()) return false;
  handler_.Key();
  SkipSpace();
  if (at_ == end_ || *at_ != ':') return false;
  ++at_;
  return true;
}

template <class Handler>
bool DocumentReader<Handler>::ReadScalar() {
  switch (*at_) {
    case '"':
      ++at_;
      return ReadString();
    case 't': handler_.Scalar(JsonDocument::Kind::kBool, true); return ReadWord("true");
    case 'f': handler_.Scalar(JsonDocument::Kind::kBool, false); return ReadWord("false");
    case 'n': handler_.Scalar(JsonDocument::Kind::kNull, false); return ReadWord("null");
    default: return ReadNumber();
  }
}

template <class Handler>
bool DocumentReader<Handler>::ReadWord(std::string_view word) {
  if (static_cast<std::size_t>(end_ - at_) < word.size() ||
      std::string_view(reinterpret_cast<const char*>(at_), word.size()) != word)
    return false;
  at_ += word.size();
  return true;
}

// Reads the rest of a string whose opening quote is behind `at_`; runs of plain bytes are
// handed on in one piece.
template <class Handler>
bool DocumentReader<Handler>::ReadString() {
  auto& out = handler_.Text();
  const unsigned char* run = at_;
  auto flush_run = [&] { out.Append(run, static_cast<std::size_t>(at_ - run)); };
  while (at_ < end_) {
    switch (kStringBytes[*at_]) {
      case kPlain:
        ++at_;
        break;
      case kQuote:
        flush_run();
        ++at_;
        handler_.StringEnd();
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
          out.AppendCodePoint(0xFFFD);
          run = ++at_;
        }
        break;
    }
  }
  return false;  // no closing quote
}

template <class Handler>
template <class Text>
bool DocumentReader<Handler>::ReadEscape(Text& out) {
  ++at_;  // the backslash
  if (at_ == end_) return false;
  switch (*at_++) {
    case '"': out.AppendCodePoint('"'); return true;
    case '\\': out.AppendCodePoint('\\'); return true;
    case '/': out.AppendCodePoint('/'); return true;
    case 'b': out.AppendCodePoint('\b'); return true;
    case 'f': out.AppendCodePoint('\f'); return true;
    case 'n': out.AppendCodePoint('\n'); return true;
    case 'r': out.AppendCodePoint('\r'); return true;
    case 't': out.AppendCodePoint('\t'); return true;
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
  out.AppendCodePoint(code_point);
  return true;
}

// Checks the number grammar; the handler converts.
template <class Handler>
bool DocumentReader<Handler>::ReadNumber() {
  const char* const start = reinterpret_cast<const char*>(at_);
  const char* const end = reinterpret_cast<const char*>(end_);
  const char* at = start;
  const bool negative = at < end && *at == '-';
  if (negative) ++at;
  if (at == end || !IsDigit(*at)) return false;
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
  handler_.Number(NumberText{std::string_view(start, static_cast<std::size_t>(at - start)), negative, magnitude});
  at_ = reinterpret_cast<const unsigned char*>(at);
  return true;
}

// First pass: checks the grammar and counts what the document will hold, so that the second
// pass fills storage of exactly the right size.
class Counter {
 public:
  void Scalar(JsonDocument::Kind, bool) { ++nodes; }
  void Number(const NumberText&) { ++nodes; }
  CountingText& Text() { return text_; }
  void StringEnd() {
    ++nodes;
    string_bytes += sizeof(std::uint32_t);
  }
  void Key() { ++member_slots; }
  void Open(bool is_object) {
    ++nodes;
    if (is_object) member_slots += 2;
  }
  void Close() {}

  std::size_t nodes = 0;
  std::size_t member_slots = 0;
  std::size_t string_bytes = 0;

  std::size_t StringBytes() const { return string_bytes + text_.bytes; }

 private:
  CountingText text_;
};

}  // namespace

// Second pass: fills the document.
class JsonDocumentBuilder {
 public:
  JsonDocumentBuilder(JsonDocument& document, const Counter& counts) : document_(document), text_{document.strings_} {
    document_.nodes_.clear();
    document_.members_.clear();
    document_.nodes_.reserve(counts.nodes);
    document_.strings_.reserve(counts.StringBytes());
    document_.members_.reserve(counts.member_slots);
  }

  void Scalar(JsonDocument::Kind kind, bool value) { Push(JsonDocument::Box(kind, value ? 1 : 0)); }

  // The nearest double; beyond the double range null, below it a zero of the number's sign.
  void Number(const NumberText& number) {
    double value = 0;
    const auto result = std::from_chars(number.digits.data(), number.digits.data() + number.digits.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      if (number.magnitude > 0) return Push(JsonDocument::Box(JsonDocument::Kind::kNull, 0));
      value = number.negative ? -0.0 : 0.0;
    }
    Push(std::bit_cast<std::uint64_t>(value));
  }

  StoredText& Text() {
    if (!in_string_) {
      // The length goes in front; it is known at the closing quote.
      in_string_ = true;
      string_start_ = document_.strings_.size();
      document_.strings_.append(sizeof(std::uint32_t), '\0');
    }
    return text_;
  }
  void StringEnd() {
    in_string_ = false;
    const auto length = static_cast<std::uint32_t>(document_.strings_.size() - string_start_ - sizeof(std::uint32_t));
    std::memcpy(document_.strings_.data() + string_start_, &length, sizeof length);
    Push(JsonDocument::Box(JsonDocument::Kind::kString, string_start_));
  }
  void Key() { keys_.push_back(static_cast<std::uint32_t>(document_.nodes_.size() - 1)); }

  void Open(bool is_object) {
    open_.push_back({static_cast<std::uint32_t>(document_.nodes_.size()), keys_.size(), is_object});
    Push(0);  // filled in at Close
  }
  void Close() {
    const OpenContainer container = open_.back();
    open_.pop_back();
    const auto end = static_cast<std::uint32_t>(document_.nodes_.size());
    if (!container.is_object) {
      document_.nodes_[container.node] = JsonDocument::Box(JsonDocument::Kind::kArray, end);
      return;
    }
    // Members in byte order of their keys; of equal keys the last one in the text stays.
    const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(container.first_key);
    auto key_text = [this](std::uint32_t key) { return KeyText(key); };
    std::stable_sort(first, keys_.end(), [&](std::uint32_t a, std::uint32_t b) { return key_text(a) < key_text(b); });
    const std::size_t list = document_.members_.size();
    document_.members_.push_back(end);
    document_.members_.push_back(0);
    for (auto key = first; key != keys_.end(); ++key) {
      if (key + 1 != keys_.end() && key_text(key[1]) == key_text(*key)) continue;
      document_.members_.push_back(*key);
    }
    document_.members_[list + 1] = static_cast<std::uint32_t>(document_.members_.size() - list - 2);
    keys_.erase(first, keys_.end());
    document_.nodes_[container.node] = JsonDocument::Box(JsonDocument::Kind::kObject, list);
  }

 private:
  struct OpenContainer {
    std::uint32_t node;
    std::size_t first_key;  // its keys in keys_ start here
    bool is_object;
  };

  void Push(std::uint64_t node) { document_.nodes_.push_back(node); }
  std::string_view KeyText(std::uint32_t key) const {
    const char* at = document_.strings_.data() + (document_.nodes_[key] & JsonDocument::kPayloadMask);
    std::uint32_t length;
    std::memcpy(&length, at, sizeof length);
    return std::string_view(at + sizeof length, length);
  }

  JsonDocument& document_;
  StoredText text_;
  bool in_string_ = false;
  std::size_t string_start_ = 0;
  std::vector<OpenContainer> open_;
  std::vector<std::uint32_t> keys_;  // the keys of the open objects, in the order of the text
};

JsonDocument ReadPostedDocument(std::string_view text) {
  // Only an object or null at the top is kept; every other value would read as {} anyway, so
  // it is not decoded at all. Node numbers are 32 bits, far beyond any body depot accepts.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != 'n') ||
      text.size() >= std::numeric_limits<std::uint32_t>::max())
    return JsonDocument();
  Counter counter;
  if (!DocumentReader<Counter>(text, counter).ReadDocument()) return JsonDocument();
  if (text[first] == 'n') return JsonDocument::Null();
  JsonDocument document;
  JsonDocumentBuilder builder(document, counter);
  DocumentReader<JsonDocumentBuilder>(text, builder).ReadDocument();
  return document;
}

}  // namespace depot
