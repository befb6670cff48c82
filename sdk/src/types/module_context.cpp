#include "qor/sdk/module_context.hpp"

namespace qor::sdk {

namespace {
const char* flag(bool b) { return b ? "true" : "false"; }

void append_quoted(std::string& out, const std::string& text) {
  // The debug form of a text is its JSON string form.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string ModuleContext::debug_string() const {
  std::string out = "ModuleContext { id: ";
  append_quoted(out, id);
  out += ", config: ";
  out += config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ", capabilities: ";
  out += capabilities.debug_string();
  out += ", has_messaging: ";
  out += flag(message_bus != nullptr);
  out += ", has_events: ";
  out += flag(event_bus != nullptr);
  out += ", has_storage: ";
  out += flag(kv_store != nullptr);
  out += ", has_blob_store: ";
  out += flag(blob_store != nullptr);
  out += ", has_assets: ";
  out += flag(asset_resolver != nullptr);
  out += ", has_registry: ";
  out += flag(module_registry != nullptr);
  out += ", dependencies: {";
  bool first = true;
  for (const auto& [name, dep] : dependencies) {
    out += first ? "" : ", ";
    first = false;
    append_quoted(out, name);
    out += ": ";
    out += dep.debug_string();
  }
  out += "} }";
  return out;
}

}  // namespace qor::sdk
