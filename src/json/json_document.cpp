/*
 * Reads values out of the flat node array. Each Node is a document pointer plus an index, and its
 * methods decode that node's 64 bits into a kind, a double, or an offset into strings_ or
 * members_. A container's contents follow it in nodes_, and End gives the index just past a
 * subtree, which lets the element walk step over nested values.
 */
#include "json/json_document.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace depot {

// The default document is a single object node whose member list, at offset 0, holds end index 1
// and zero members.
JsonDocument::JsonDocument() : nodes_{Box(Kind::kObject, 0)}, members_{1, 0} {}

JsonDocument JsonDocument::Null() {
  JsonDocument document;
  document.nodes_ = {Box(Kind::kNull, 0)};
  document.members_.clear();
  return document;
}

std::size_t JsonDocument::HeldBytes() const {
  return nodes_.capacity() * sizeof(std::uint64_t) + strings_.capacity() + members_.capacity() * sizeof(std::uint32_t);
}

JsonDocument::Kind JsonDocument::Node::kind() const {
  const std::uint64_t value = bits();
  const std::uint64_t tag = value >> 48 & 7;
  // A pattern without all the boxed bits set, or with tag 0, is a double; tags 1 to 6 map back to
  // Kind by undoing the +1 that Box adds.
  if ((value & kBoxed) != kBoxed || tag == 0) return Kind::kNumber;
  return static_cast<Kind>(tag - 1);
}

bool JsonDocument::Node::AsBool() const { return (bits() & kPayloadMask) != 0; }

double JsonDocument::Node::AsNumber() const { return std::bit_cast<double>(bits()); }

std::string_view JsonDocument::Node::AsString() const {
  const char* at = document_->strings_.data() + (bits() & kPayloadMask);
  std::uint32_t length;
  std::memcpy(&length, at, sizeof length);
  return std::string_view(at + sizeof length, length);
}

const std::uint32_t* JsonDocument::Node::Members() const {
  return document_->members_.data() + (bits() & kPayloadMask);
}

std::uint32_t JsonDocument::Node::End() const {
  switch (kind()) {
    case Kind::kArray: return static_cast<std::uint32_t>(bits() & kPayloadMask);
    case Kind::kObject: return Members()[0];
    default: return index_ + 1;
  }
}

std::optional<JsonDocument::Node> JsonDocument::Node::FirstElement() const {
  // An empty array's stored end is its own index plus one, so it has no first element.
  if (index_ + 1 == End()) return std::nullopt;
  return Node(document_, index_ + 1);
}

std::optional<JsonDocument::Node> JsonDocument::Node::NextElement(const Node& array) const {
  const std::uint32_t next = End();
  if (next == array.End()) return std::nullopt;
  return Node(document_, next);
}

std::size_t JsonDocument::Node::MemberCount() const { return Members()[1]; }

std::string_view JsonDocument::Node::MemberKey(std::size_t i) const {
  return Node(document_, Members()[2 + i]).AsString();
}

JsonDocument::Node JsonDocument::Node::MemberValue(std::size_t i) const { return Node(document_, Members()[2 + i] + 1); }

std::optional<JsonDocument::Node> JsonDocument::Node::Find(std::string_view key) const {
  const std::uint32_t* keys = Members() + 2;
  const std::uint32_t* end = keys + MemberCount();
  // The binary search depends on the builder having sorted each member list by key text.
  const std::uint32_t* found = std::lower_bound(
      keys, end, key, [this](std::uint32_t at, std::string_view wanted) { return Node(document_, at).AsString() < wanted; });
  if (found == end || Node(document_, *found).AsString() != key) return std::nullopt;
  return Node(document_, *found + 1);
}

}  // namespace depot
