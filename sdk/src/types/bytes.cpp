/*
 * Bytes keeps its contents as a shared pointer to an immutable string. Every constructor copies
 * its input into one string and hands it to share, which stores empty input as a null pointer.
 * Copies of a Bytes therefore share one buffer. Equality compares content, not pointers.
 */
#include "qor/sdk/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace qor::sdk {

namespace {
// Moves the string into a shared immutable buffer, so the caller's text is not copied a second
// time.
std::shared_ptr<const std::string> share(std::string s) {
  if (s.empty()) return nullptr;  // every empty buffer is the same, and allocates nothing
  return std::make_shared<const std::string>(std::move(s));
}

std::string to_string(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

Bytes::Bytes(std::vector<std::uint8_t> bytes) : data_(share(to_string(bytes))) {}
Bytes::Bytes(std::span<const std::uint8_t> bytes) : data_(share(to_string(bytes))) {}
Bytes::Bytes(std::string_view text) : data_(share(std::string(text))) {}

Bytes Bytes::from_string(std::string&& text) {
  Bytes b;
  b.data_ = share(std::move(text));
  return b;
}

// A null pointer or a zero size gives an empty Bytes without reading data.
Bytes Bytes::copy_from(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  return Bytes(std::span<const std::uint8_t>(p, size));
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  // Sizes are compared first. Two empty values are equal without calling memcmp, since an empty
  // Bytes holds no string to point into.
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qor::sdk
