#pragma once
// The host service table and the calls that go through it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
// On Windows, Asio brings in windows.h and its ERROR macro, which would clash
// with the generated wire enumerant; kj undoes it (and is empty elsewhere).
#include <kj/windows-sanity.h>
#include <capnp/message.h>

#include "qor/sdk/abi.h"
#include "qor/sdk/error.hpp"

namespace qor::sdk {

class Runtime;
using RuntimeHandle = std::shared_ptr<Runtime>;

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

// Stores the host's table once for the life of the library. Returns 0 when
// stored; 1 for a null table, an abi_version other than 1 or 2, a null host
// function, or when a table is already stored (the stored one stays).
std::uint8_t store_service_vtable(const ServiceVTable* vtable) noexcept;

// The stored table, or nullptr before one is stored.
const ServiceVTable* stored_service_vtable() noexcept;

// A new shared reference to the host's runtime, or null when no table is
// stored or the host offers none.
RuntimeHandle get_runtime_handle();

// The runtime the calling thread works for: the thread's own current runtime,
// or else the host's runtime when the thread is one of its threads. (A module
// library carries its own copy of the runtime code, so on the host's threads
// only the shared runtime object can tell.)
RuntimeHandle current_runtime();

// Calls the host on the calling thread, blocking until it answers. Any reply
// buffer is copied and handed back through free_response exactly once.
[[nodiscard]] std::expected<ReplyBytes, std::string> call_service_raw(std::string_view service, std::string_view method,
                                                        std::span<const std::uint8_t> request);

// Runs the raw call on the blocking pool of the runtime the caller runs on.
// Abandoning the await leaves the host call running; its reply is released
// unread when it returns.
asio::awaitable<Result<ReplyBytes>> call_service_async(std::string_view service, std::string_view method,
                                                       std::vector<std::uint8_t> request);

// The message in the standard unpacked framing.
std::vector<std::uint8_t> capnp_serialize(capnp::MessageBuilder& message);

// Limits every reader at this boundary uses.
inline constexpr std::uint64_t k_traversal_limit_words = 8 * 1024 * 1024;
inline constexpr int k_nesting_limit = 64;
capnp::ReaderOptions reader_options() noexcept;

// Cap'n Proto's C++ readers add one to the 32-bit segment count that opens the
// framing, so a count word of 0xFFFFFFFF wraps to zero segments and the bytes
// after it are read as a message all the same. Every reader of framed bytes
// asks these first and fails such input with the text the library gives for a
// count past its limit.
bool has_wrapped_segment_count(std::span<const std::uint8_t> framed) noexcept;
bool has_wrapped_segment_count_packed(std::span<const std::uint8_t> packed) noexcept;
inline constexpr std::string_view k_wrapped_segment_count_text =
    "expected segmentCount < 512 [4294967296 < 512]; Message has too many segments.";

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
