/*
 * Turns module data into the byte forms handed to the host. encode_module_context builds a
 * ModuleContext message from an id, a JSON configuration and capability lists, and writes it with
 * packed encoding. It recursively converts the JSON tree to ConfigValue builders under a nesting
 * limit, and reports bad input as a Result error rather than an exception. frame_handle_input
 * serialises a Message and a RequestContext as two separate unpacked messages. It puts each
 * message after a 4-byte little-endian length.
 */
#include <cstdint>
#include <stdexcept>

#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <capnp/serialize.h>
#include <kj/io.h>
#include <qor/wire/module.capnp.h>

#include "conversions/wire_conversions.hpp"
#include "qor/sdk/wire.hpp"
#include "qor/sdk/host_side.hpp"

namespace qor::sdk {

namespace {

// Declared ahead because objects and values recurse into each other.
void config_value_to_capnp(const nlohmann::json& value, qor::wire::ConfigValue::Builder out, int depth);

// The list must already be sized to object.size(); entries are filled in the order items() gives.
void config_object_to_capnp(const nlohmann::json& object, capnp::List<qor::wire::ConfigEntry>::Builder out,
                            int depth) {
  unsigned i = 0;
  for (const auto& [key, value] : object.items()) {
    auto entry = out[i++];
    entry.setKey(key);
    config_value_to_capnp(value, entry.initValue(), depth + 1);
  }
}

void config_value_to_capnp(const nlohmann::json& value, qor::wire::ConfigValue::Builder out, int depth) {
  // Checked on entry: top-level values sit at depth 1, so a value at depth 64 passes and one at
  // depth 65 throws. The invalid_argument becomes a config_error in encode_module_context.
  if (depth > k_nesting_limit) throw std::invalid_argument("configuration nested too deeply");
  switch (value.type()) {
    case nlohmann::json::value_t::string: out.setText(value.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: out.setBoolean(value.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: out.setInteger(value.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Values above INT64_MAX cannot be sent as an integer, so they go as a double and may lose
      // precision: 18446744073709551615 becomes 1.8446744073709552e19.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        out.setFloat(static_cast<double>(u));
      } else {
        out.setInteger(static_cast<std::int64_t>(u));
      }
      break;
    }
    case nlohmann::json::value_t::number_float: out.setFloat(value.get<double>()); break;
    case nlohmann::json::value_t::array: {
      auto list = out.initList(static_cast<unsigned>(value.size()));
      for (unsigned i = 0; i < value.size(); ++i) config_value_to_capnp(value[i], list[i], depth + 1);
      break;
    }
    case nlohmann::json::value_t::object:
      // The depth is passed unchanged because config_object_to_capnp adds one per entry, so an
      // object level counts once.
      config_object_to_capnp(value, out.initObject(static_cast<unsigned>(value.size())), depth);
      break;
    // Binary and discarded JSON values also land here and get the same message.
    default:
      // The wire has no null, and no stand-in would mean the same thing.
      throw std::invalid_argument("configuration values cannot be null");
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_module_context(const std::string& id, const nlohmann::json& config,
                                                         const ModuleCapabilities& capabilities) {
  // A null configuration means no config field at all; a string, number or array is refused before
  // anything is built.
  if (!config.is_null() && !config.is_object()) {
    return fail(QorError::config_error("module configuration must be a JSON object"));
  }
  try {
    capnp::MallocMessageBuilder message(1024);
    auto root = message.initRoot<qor::wire::ModuleContext>();
    root.setId(id);
    if (config.is_object()) {
      config_object_to_capnp(config, root.initConfig().initValues(static_cast<unsigned>(config.size())), 0);
    }
    auto caps = root.initCapabilities();
    auto fill = [](capnp::List<capnp::Text>::Builder list, const std::vector<std::string>& items) {
      for (unsigned i = 0; i < items.size(); ++i) list.set(i, items[i]);
    };
    fill(caps.initProvides(static_cast<unsigned>(capabilities.provides.size())), capabilities.provides);
    fill(caps.initConsumes(static_cast<unsigned>(capabilities.consumes.size())), capabilities.consumes);
    fill(caps.initEvents(static_cast<unsigned>(capabilities.events.size())), capabilities.events);
    kj::VectorOutputStream out;
    // Packed encoding, unlike the unpacked framing frame_handle_input uses.
    capnp::writePackedMessage(out, message);
    const auto bytes = out.getArray();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const kj::Exception& e) {
    return fail(QorError::internal("Failed to encode module context: " + capnp_error_text(e)));
  } catch (const std::invalid_argument& e) {
    return fail(QorError::config_error(e.what()));
  }
}

std::vector<std::uint8_t> frame_handle_input(const Message& message, const RequestContext& context) {
  capnp::MallocMessageBuilder message_part(1024);
  message_to_capnp(message, message_part.initRoot<qor::wire::Message>());
  capnp::MallocMessageBuilder context_part(1024);
  request_context_to_capnp(context, context_part.initRoot<qor::wire::RequestContext>());
  const auto m = capnp_serialize(message_part);
  const auto c = capnp_serialize(context_part);

  // Each part's length is framed in 32 bits. An oversize part throws to the caller instead of
  // returning a Result.
  if (m.size() > UINT32_MAX || c.size() > UINT32_MAX) {
    throw std::length_error("handle input part larger than a 32-bit length can frame");
  }
  std::vector<std::uint8_t> out;
  // The extra 8 bytes are the two length prefixes. The layout is [len m][m][len c][c].
  out.reserve(8 + m.size() + c.size());
  // Writes the low byte first: a length of 280 (0x118) becomes 18 01 00 00.
  auto put_le32 = [&out](std::size_t n) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  };
  put_le32(m.size());
  out.insert(out.end(), m.begin(), m.end());
  put_le32(c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

}  // namespace qor::sdk
