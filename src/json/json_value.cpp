#include "json/json_value.h"

namespace depot {

// Moves every container below `value` onto one explicit stack and frees them one level at a
// time, so that a deeply nested tree never recurses in its destructors.
void ReleaseJsonChildren(JsonValue& value) {
  using Array = JsonValue::Array;
  using Object = JsonValue::Object;
  std::vector<JsonValue> pending;
  auto take_children = [&pending](JsonValue& node) {
    if (auto* array = std::get_if<std::unique_ptr<Array>>(&node.data_); array && *array) {
      for (auto& child : **array)
        if (child.kind() == JsonValue::Kind::kArray || child.kind() == JsonValue::Kind::kObject)
          pending.push_back(std::move(child));
    } else if (auto* object = std::get_if<std::unique_ptr<Object>>(&node.data_); object && *object) {
      for (auto& [key, child] : **object)
        if (child.kind() == JsonValue::Kind::kArray || child.kind() == JsonValue::Kind::kObject)
          pending.push_back(std::move(child));
    }
  };
  take_children(value);
  while (!pending.empty()) {
    JsonValue node = std::move(pending.back());
    pending.pop_back();
    take_children(node);
    node.data_ = std::monostate{};  // its children are now flat leaves or moved out
  }
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    ReleaseJsonChildren(*this);
    data_ = std::move(other.data_);
  }
  return *this;
}

JsonValue::~JsonValue() {
  if (kind() == Kind::kArray || kind() == Kind::kObject) ReleaseJsonChildren(*this);
}

}  // namespace depot
