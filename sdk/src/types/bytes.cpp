#include "qor/sdk/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace qor::sdk {

namespace {
std::shared_ptr<const std::vector<std::uint8_t>> share(std::vector<std::uint8_t> v) {
  if (v.empty()) return nullptr;  // every empty buffer is the same, and allocates nothing
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}
}  // namespace

Bytes::Bytes(std::vector<std::uint8_t> bytes) : data_(share(std::move(bytes))) {}
Bytes::Bytes(std::span<const std::uint8_t> bytes) : data_(share({bytes.begin(), bytes.end()})) {}
Bytes::Bytes(std::string_view text)
    : data_(share({reinterpret_cast<const std::uint8_t*>(text.data()),
                   reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()})) {}

Bytes Bytes::copy_from(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  return Bytes(std::span<const std::uint8_t>(p, size));
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qor::sdk
