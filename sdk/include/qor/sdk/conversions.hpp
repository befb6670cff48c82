#pragma once
// Responses in their wire form, as the module writes them and the host reads
// them: one packed Cap'n Proto message with a Response root. (The record-level
// conversions between the SDK's records and the generated wire code are the
// SDK's own business.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "qor/sdk/error.hpp"
#include "qor/sdk/message.hpp"

namespace qor::sdk {

// Bytes in one malloc'd block of exactly their size, so that the block can be
// handed to the host as it stands (the buffer-release entry point frees it).
class PackedBytes {
 public:
  PackedBytes() = default;
  // Takes over a block from std::malloc or std::realloc.
  PackedBytes(std::uint8_t* block, std::size_t size) noexcept : block_(block), size_(size) {}
  // A moved-from value is empty: no block and size 0.
  PackedBytes(PackedBytes&& other) noexcept : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}
  PackedBytes& operator=(PackedBytes&& other) noexcept {
    block_ = std::move(other.block_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  const std::uint8_t* data() const noexcept { return block_.get(); }
  std::size_t size() const noexcept { return size_; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }
  // The block, now the caller's to free.
  std::uint8_t* release() noexcept {
    size_ = 0;
    return block_.release();
  }

 private:
  struct Free {
    void operator()(std::uint8_t* block) const noexcept { std::free(block); }
  };
  std::unique_ptr<std::uint8_t, Free> block_;
  std::size_t size_ = 0;
};

// One packed message with a Response root, packed straight into its final
// block. A response larger than the host can read (more words than
// k_traversal_limit_words) is refused with Internal "Response of {n} words is
// larger than the host can read ({limit} words)".
[[nodiscard]] Result<PackedBytes> serialize_response(const Response& response);

// The most payload bytes a reply message with this topic and correlation id
// can carry and still be read by the host.
std::size_t max_reply_payload_bytes(std::string_view topic, std::string_view correlation_id) noexcept;

// The bytes a module's handle entry point returned (packed).
[[nodiscard]] Result<Response> deserialize_response(std::span<const std::uint8_t> bytes);

}  // namespace qor::sdk
