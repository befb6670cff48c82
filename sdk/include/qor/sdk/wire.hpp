#pragma once
// The Cap'n Proto helpers every reader and writer of framed bytes shares:
// word-aligned reply storage, the unpacked framing both ways, the limits every
// reader at the boundary uses, and the error texts of the message library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/message.h>
#include <kj/exception.h>

#include "qor/sdk/error.hpp"

namespace qor::sdk {

// Reply bytes copied out of a host buffer into word-aligned storage, so that
// Cap'n Proto can read them in place.
class ReplyBytes {
 public:
  ReplyBytes() = default;
  static ReplyBytes copy_from(const std::uint8_t* data, std::size_t size);

  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(words_.get()); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data(), size_}; }
  std::string_view as_string_view() const noexcept { return {reinterpret_cast<const char*>(data()), size_}; }
  // The whole words of the copy (the tail past the last whole word is zero-padded).
  kj::ArrayPtr<const capnp::word> words() const noexcept { return {words_.get(), (size_ + 7) / 8}; }

 private:
  std::unique_ptr<capnp::word[]> words_;
  std::size_t size_ = 0;
};

// The message in the standard unpacked framing.
std::vector<std::uint8_t> capnp_serialize(capnp::MessageBuilder& message);

// Limits every reader at this boundary uses.
inline constexpr std::uint64_t k_traversal_limit_words = 8 * 1024 * 1024;
inline constexpr int k_nesting_limit = 64;
capnp::ReaderOptions reader_options() noexcept;

// Cap'n Proto's C++ readers add one to the 32-bit segment count that opens the
// framing, so a count word of 0xFFFFFFFF wraps to zero segments and the bytes
// after it are read as a message all the same. Every reader of framed bytes
// calls one of these first, inside the handler that reports the library's
// faults: such input throws the kj::Exception the library gives for a count
// past its limit, and so fails at the same step, with the same text.
void check_segment_count(std::span<const std::uint8_t> framed);
void check_segment_count_packed(std::span<const std::uint8_t> packed);

// A reader over reply bytes in the standard unpacked framing; the bytes must
// outlive it. Fails with "Cap'n Proto deserialization failed: {e}".
[[nodiscard]] Result<std::unique_ptr<capnp::MessageReader>> capnp_deserialize(const ReplyBytes& bytes);

// The text of a Cap'n Proto failure without file, line and addresses, made
// valid UTF-8 (the library quotes the bytes it failed on, and the text goes
// into responses that the host reads as UTF-8).
std::string capnp_error_text(const kj::Exception& e);

// "Invalid UTF-8: {e}" for a text that is not UTF-8, and a Cap'n Proto reading
// error as its bare text, both Internal.
QorError utf8_error(std::string_view description);
QorError capnp_read_error(const kj::Exception& e);

}  // namespace qor::sdk
