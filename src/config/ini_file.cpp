#include "config/ini_file.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/quoted_text.h"

namespace depot {
namespace {

constexpr int kMaxPlaceholderSteps = 99;
// Each step may multiply the text (a value holding its own placeholder twice doubles it), so the
// filling stops before a value grows past this size instead of exhausting memory.
constexpr std::size_t kMaxFilledValueBytes = std::size_t{1} << 20;
constexpr std::string_view kTripleQuote = R"(""")";

bool IsWideSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Byte width of the white-space character at the start or the end of `text`; 0 if there is none.
// White space is Unicode's, in UTF-8, so CR and a no-break space are trimmed like a blank.
std::size_t LeadingSpaceWidth(std::string_view text) {
  if (text.empty()) return 0;
  auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) return IsAsciiSpace(first) ? 1 : 0;
  DecodedRune decoded = DecodeUtf8(text);
  return decoded.width != 0 && IsWideSpace(decoded.rune) ? decoded.width : 0;
}

std::size_t TrailingSpaceWidth(std::string_view text) {
  if (text.empty()) return 0;
  auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return IsAsciiSpace(last) ? 1 : 0;
  for (std::size_t width : {std::size_t{2}, std::size_t{3}}) {
    if (text.size() < width) break;
    DecodedRune decoded = DecodeUtf8(text.substr(text.size() - width));
    if (decoded.width == width && IsWideSpace(decoded.rune)) return width;
  }
  return 0;
}

std::string_view TrimLeft(std::string_view text) {
  while (std::size_t width = LeadingSpaceWidth(text)) text.remove_prefix(width);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (std::size_t width = TrailingSpaceWidth(text)) text.remove_suffix(width);
  return text;
}

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

Failure ParseFailure(std::string_view reason, std::string_view line = {}) {
  std::string message(reason);
  message.append(line);
  return Failure{std::move(message), {}};
}

std::string_view SkipByteOrderMark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  // UTF-16 marks are skipped, but what follows is still read byte by byte.
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) return bytes.substr(2);
  return bytes;
}

// Lines with their LF. After the last one, every read gives an empty line marked as the end.
class LineReader {
 public:
  struct Line {
    std::string_view text;
    bool at_end;  // the text ended with this line (it has no LF)
  };

  explicit LineReader(std::string_view bytes) : rest_(bytes) {}

  Line Next() {
    std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return {std::exchange(rest_, {}), true};
    Line line{rest_.substr(0, end + 1), false};
    rest_.remove_prefix(end + 1);
    return line;
  }

 private:
  std::string_view rest_;
};

class Parser {
 public:
  explicit Parser(std::string_view bytes) : reader_(bytes) {}

  Result<IniFile> Run() {
    section_ = &file_.SectionForWriting(IniFile::kDefaultSection);
    while (true) {
      LineReader::Line line = reader_.Next();
      if (line.text.empty() && line.at_end) break;
      std::string_view text = TrimLeft(line.text);
      if (text.empty() || text[0] == '#' || text[0] == ';') continue;
      if (text[0] == '[') {
        std::size_t close = text.rfind(']');
        if (close == std::string_view::npos) return ParseFailure("unclosed section: ", text);
        std::string_view name = text.substr(1, close - 1);
        if (name.empty()) return ParseFailure("empty section name");
        section_ = &file_.SectionForWriting(name);
        continue;
      }
      if (Result<void> added = AddKey(text); !added) return added.error();
    }
    return std::move(file_);
  }

 private:
  // `line` starts at its first non-blank character and keeps its line end.
  Result<void> AddKey(std::string_view line) {
    std::string_view quote;
    if (line[0] == '"')
      quote = line.size() > 6 && line.starts_with(kTripleQuote) ? kTripleQuote : "\"";
    else if (line[0] == '`')
      quote = "`";

    std::string_view name;
    std::size_t delimiter;
    if (!quote.empty()) {
      std::size_t close = line.find(quote, quote.size());
      if (close == std::string_view::npos) return ParseFailure("missing closing key quote: ", line);
      name = line.substr(quote.size(), close - quote.size());
      delimiter = line.find_first_of("=:", close + quote.size());
      if (delimiter == std::string_view::npos)
        return ParseFailure("key-value delimiter not found: ", line);
    } else {
      delimiter = line.find_first_of("=:");
      if (delimiter == std::string_view::npos)
        return ParseFailure("key-value delimiter not found: ", line);
      if (delimiter == 0) return ParseFailure("empty key name: ", line);
      name = Trim(line.substr(0, delimiter));
    }

    Result<std::string> value = ReadValue(line.substr(delimiter + 1));
    if (!value) return value.error();
    if (name.empty()) return ParseFailure("error creating new key: empty key name");
    std::string key = name == "-" ? section_->NextNumberedKey() : std::string(name);
    section_->SetValue(std::move(key), std::move(value).value());
    return {};
  }

  // `text` is everything after the delimiter, line end included; may read further lines.
  Result<std::string> ReadValue(std::string_view text) {
    text = TrimLeft(text);
    if (text.empty()) return std::string();

    std::string_view quote;
    if (text.size() > 3 && text.starts_with(kTripleQuote))
      quote = kTripleQuote;
    else if (text[0] == '`')
      quote = "`";
    if (!quote.empty()) {
      std::string_view inside = text.substr(quote.size());
      std::size_t close = inside.rfind(quote);
      if (close != std::string_view::npos) return std::string(inside.substr(0, close));
      return ReadQuotedLines(text, inside, quote);
    }

    text = TrimRight(text);
    if (text.back() == '\\') return ReadContinuedLines(text.substr(0, text.size() - 1));

    // Quotes do not protect a comment character; only the quoting above does.
    if (std::size_t comment = text.find_first_of("#;"); comment != std::string_view::npos)
      text = TrimRight(text.substr(0, comment));

    if (text.size() > 1 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0] &&
        std::count(text.begin(), text.end(), text[0]) == 2)
      text = text.substr(1, text.size() - 2);
    return std::string(text);
  }

  // A quoted value left open on its first line runs, line ends included, to the last closing
  // quote of the first later line that holds one.
  Result<std::string> ReadQuotedLines(std::string_view first_line, std::string_view inside,
                                      std::string_view quote) {
    std::string value(inside);
    while (true) {
      LineReader::Line line = reader_.Next();
      std::size_t close = line.text.rfind(quote);
      if (close != std::string_view::npos) {
        value.append(line.text.substr(0, close));
        return value;
      }
      value.append(line.text);
      if (line.at_end) {
        std::string message = "missing closing key quote from ";
        AppendQuotedText(message, first_line);
        message.append(" to ");
        AppendQuotedText(message, line.text);
        return Failure{std::move(message), {}};
      }
    }
  }

  // Each following line, trimmed, is appended until an empty one or one without a final "\".
  Result<std::string> ReadContinuedLines(std::string_view start) {
    std::string value(start);
    while (true) {
      std::string_view next = Trim(reader_.Next().text);
      if (next.empty()) return value;
      value.append(next);
      if (value.back() != '\\') return value;
      value.pop_back();
    }
  }

  LineReader reader_;
  IniFile file_;
  IniSection* section_ = nullptr;  // valid until the next header adds a section
};

struct Placeholder {
  std::size_t position;
  std::size_t length;
  std::string_view name;
};

// The first "%(name)s" with a name of one or more characters other than ")".
std::optional<Placeholder> FindPlaceholder(std::string_view text) {
  for (std::size_t open = text.find("%("); open != std::string_view::npos;
       open = text.find("%(", open + 1)) {
    std::size_t close = text.find(')', open + 2);
    if (close == std::string_view::npos) return std::nullopt;  // no later one can close either
    if (close > open + 2 && close + 1 < text.size() && text[close + 1] == 's')
      return Placeholder{open, close + 2 - open, text.substr(open + 2, close - open - 2)};
  }
  return std::nullopt;
}

// `text` with every copy of `from` replaced; nothing if that would grow it past the size limit.
std::optional<std::string> ReplaceAll(std::string_view text, std::string_view from,
                                      std::string_view to) {
  std::size_t copies = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, at + from.size()))
    ++copies;
  std::size_t kept = text.size() - copies * from.size();
  std::size_t limit = std::max(kMaxFilledValueBytes, text.size());
  if (copies != 0 && to.size() > (limit - kept) / copies) return std::nullopt;
  std::string result;
  result.reserve(kept + copies * to.size());
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, done)) {
    result.append(text.substr(done, at - done)).append(to);
    done = at + from.size();
  }
  result.append(text.substr(done));
  return result;
}

}  // namespace

const std::string* IniSection::RawValue(std::string_view key) const {
  auto found = index_.find(key);
  return found == index_.end() ? nullptr : &keys_[found->second].value;
}

void IniSection::SetValue(std::string key, std::string value) {
  auto found = index_.find(key);
  if (found != index_.end()) {
    keys_[found->second].value = std::move(value);
    return;
  }
  index_.emplace(key, keys_.size());
  keys_.push_back(IniKey{std::move(key), std::move(value)});
}

std::string IniSection::NextNumberedKey() {
  std::string key = "#";
  key.append(std::to_string(++numbered_keys_));
  return key;
}

IniFile::IniFile() { SectionForWriting(kDefaultSection); }

const IniSection* IniFile::Section(std::string_view name) const {
  auto found = index_.find(name);
  return found == index_.end() ? nullptr : &sections_[found->second];
}

IniSection& IniFile::SectionForWriting(std::string_view name) {
  auto found = index_.find(name);
  if (found != index_.end()) return sections_[found->second];
  index_.emplace(std::string(name), sections_.size());
  return sections_.emplace_back(std::string(name));
}

std::optional<std::string> IniFile::Value(std::string_view section_name,
                                          std::string_view key) const {
  const IniSection* section = Section(section_name);
  const std::string* raw = section ? section->RawValue(key) : nullptr;
  if (raw == nullptr) return std::nullopt;
  const IniSection* fallback = Section(kDefaultSection);

  std::string value = *raw;
  for (int step = 0; step < kMaxPlaceholderSteps; ++step) {
    std::optional<Placeholder> placeholder = FindPlaceholder(value);
    if (!placeholder) break;
    const std::string* replacement =
        placeholder->name != key ? section->RawValue(placeholder->name) : nullptr;
    if (replacement == nullptr && fallback != nullptr)
      replacement = fallback->RawValue(placeholder->name);
    if (replacement == nullptr) break;
    std::string_view text = std::string_view(value).substr(placeholder->position, placeholder->length);
    std::optional<std::string> filled = ReplaceAll(value, text, *replacement);
    if (!filled) break;
    value = std::move(*filled);
  }
  return value;
}

Result<IniFile> ParseIniFile(std::string_view bytes) {
  return Parser(SkipByteOrderMark(bytes)).Run();
}

}  // namespace depot
