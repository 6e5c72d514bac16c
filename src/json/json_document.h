#pragma once
// A decoded JSON document held compactly, for posted documents that may run to tens of
// megabytes: every value is one 8-byte node in one array, in the order of the text, strings sit
// back to back in one buffer, and each object keeps its members sorted by key, duplicates
// resolved. Read-only once built; json_reader.cpp builds it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depot {

class JsonDocument {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  // One value of the document; valid while the document lives.
  class Node {
   public:
    Kind kind() const;
    bool is_null() const { return kind() == Kind::kNull; }
    bool AsBool() const;
    double AsNumber() const;
    std::string_view AsString() const;

    // Arrays: the first element, and from an element the one after it; both give nothing at
    // the end of the array.
    std::optional<Node> FirstElement() const;
    std::optional<Node> NextElement(const Node& array) const;

    // Objects: the members in byte order of their keys, one per key (the last one in the text).
    std::size_t MemberCount() const;
    std::string_view MemberKey(std::size_t i) const;
    Node MemberValue(std::size_t i) const;
    std::optional<Node> Find(std::string_view key) const;

   private:
    friend class JsonDocument;
    Node(const JsonDocument* document, std::uint32_t index) : document_(document), index_(index) {}
    std::uint64_t bits() const { return document_->nodes_[index_]; }
    const std::uint32_t* Members() const;
    // The index just past this node and everything inside it.
    std::uint32_t End() const;

    const JsonDocument* document_;
    std::uint32_t index_;
  };

  // An empty object.
  JsonDocument();
  static JsonDocument Null();

  Node root() const { return Node(this, 0); }
  // The bytes the document holds, for measuring it.
  std::size_t HeldBytes() const;

 private:
  friend class JsonDocumentBuilder;  // json_reader.cpp

  // Node layout. A number node is the bits of its double: posted numbers are finite, so a NaN
  // never stands for a number, and every other kind is a NaN that carries its kind and a 48-bit
  // payload: 0/1 for a bool, the offset of a string's length in strings_, the index past an
  // array's last node, the offset of an object's member list in members_.
  static constexpr std::uint64_t kBoxed = 0xFFF8'0000'0000'0000ull;
  static constexpr std::uint64_t kPayloadMask = (std::uint64_t{1} << 48) - 1;
  static constexpr std::uint64_t Box(Kind kind, std::uint64_t payload) {
    return kBoxed | std::uint64_t(static_cast<std::uint8_t>(kind) + 1) << 48 | (payload & kPayloadMask);
  }

  // Filled by the builder, which sizes each exactly before it starts.
  std::vector<std::uint64_t> nodes_;
  // Each string: its length as 4 bytes, then its bytes.
  std::string strings_;
  // Each object: the index past its last node, the number of members, then the node index of
  // each member's key in key order (its value is the node after the key).
  std::vector<std::uint32_t> members_;
};

}  // namespace depot
