#pragma once
// What the drivers read from the host and hand back to it: the decoding of
// the module context and of the framed handle input, and response buffers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "qor/sdk/abi.h"
#include "qor/sdk/context.hpp"
#include "qor/sdk/conversions.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/module_context.hpp"

namespace qor::sdk::ffi {

// A buffer of exactly `bytes.size()` bytes handed to the host; (null, 0) when
// empty. Every buffer comes from std::malloc: a packed response's own block
// goes over as it stands. free_buffer releases both.
SdkResponseBuffer response_from_bytes(std::span<const std::uint8_t> bytes);
SdkResponseBuffer response_from_packed(PackedBytes bytes) noexcept;

// The packed module context of init and on ready.
[[nodiscard]] Result<ModuleContext> deserialize_module_context(const std::uint8_t* data, std::size_t len);

struct HandleInput {
  Message message;
  RequestContext context;
};
// Two length-prefixed unpacked messages: the Message, then the RequestContext.
[[nodiscard]] Result<HandleInput> deserialize_handle_input(const std::uint8_t* data, std::size_t len);

}  // namespace qor::sdk::ffi
