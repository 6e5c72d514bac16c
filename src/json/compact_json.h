#pragma once
// The compact JSON text of a value: no whitespace, object keys in byte order at every level,
// strings escaped for safe embedding in HTML, numbers in their shortest round-trip form.

#include <string>

#include "json/json_document.h"
#include "json/json_value.h"

namespace depot {

std::string CompactJson(const JsonValue& value);
// Appends to `out`, for callers that reuse a buffer.
void AppendCompactJson(const JsonValue& value, std::string& out);

// The same text for a decoded document.
std::string CompactJson(const JsonDocument& document);

}  // namespace depot
