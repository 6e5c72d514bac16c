#pragma once
// One JSON value: what replies are built from and what posted documents are read into.
// Values nest without bound (posted documents go 10000 levels deep), so nothing here recurses
// by depth: destruction walks the tree with an explicit stack.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace depot {

class JsonValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInteger, kNumber, kString, kArray, kObject };
  using Array = std::vector<JsonValue>;
  // std::less<> on std::string compares as unsigned bytes, which is the key order replies need.
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;  // null
  JsonValue(bool value) : data_(value) {}
  JsonValue(int value) : data_(std::int64_t{value}) {}
  JsonValue(std::int64_t value) : data_(value) {}
  JsonValue(double value) : data_(value) {}
  JsonValue(std::string value) : data_(std::move(value)) {}
  JsonValue(std::string_view value) : data_(std::string(value)) {}
  JsonValue(const char* value) : data_(std::string(value)) {}
  JsonValue(Array value) : data_(std::make_unique<Array>(std::move(value))) {}
  JsonValue(Object value) : data_(std::make_unique<Object>(std::move(value))) {}

  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;
  ~JsonValue();

  static JsonValue EmptyObject() { return JsonValue(Object{}); }
  static JsonValue EmptyArray() { return JsonValue(Array{}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  bool AsBool() const { return std::get<bool>(data_); }
  std::int64_t AsInteger() const { return std::get<std::int64_t>(data_); }
  double AsNumber() const { return std::get<double>(data_); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  std::string& AsString() { return std::get<std::string>(data_); }
  const Array& AsArray() const { return *std::get<std::unique_ptr<Array>>(data_); }
  Array& AsArray() { return *std::get<std::unique_ptr<Array>>(data_); }
  const Object& AsObject() const { return *std::get<std::unique_ptr<Object>>(data_); }
  Object& AsObject() { return *std::get<std::unique_ptr<Object>>(data_); }

 private:
  // The index order matches Kind.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::unique_ptr<Array>,
               std::unique_ptr<Object>>
      data_;

  friend void ReleaseJsonChildren(JsonValue& value);
};

}  // namespace depot
