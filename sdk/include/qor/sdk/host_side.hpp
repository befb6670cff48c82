#pragma once
// What a host written against this SDK needs to drive a module library:
// the packed module context of init and on ready, and the framed input of a
// handle call. Responses are read back with deserialize_response.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/sdk/context.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/metadata.hpp"

namespace qor::sdk {

// One packed message, root ModuleContext. `config` must be a JSON object (or
// null for none); its members become the wire configuration entries. The
// wire has no null, so a null value anywhere inside is refused.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_module_context(const std::string& id, const nlohmann::json& config,
                                                         const ModuleCapabilities& capabilities = {});

// Little-endian length, the unpacked Message, little-endian length, the
// unpacked RequestContext.
// Throws std::length_error for a part beyond 4 GiB.
std::vector<std::uint8_t> frame_handle_input(const Message& message, const RequestContext& context);

}  // namespace qor::sdk
