/*
 * Builds a one-line debug description of a ModuleContext: the quoted id, the config as compact
 * JSON, the capabilities, a true/false flag for each optional service pointer, and each dependency
 * keyed by its name.
 */
#include "qor/sdk/module_context.hpp"

#include "qor/sdk/json_text.hpp"

namespace qor::sdk {

namespace {
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string ModuleContext::debug_string() const {
  std::string out = "ModuleContext { id: ";
  append_debug_text(out, id);
  out += ", config: ";
  // Indent -1 gives compact JSON, and the replace handler substitutes invalid UTF-8 instead of
  // throwing.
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
    // Only entries after the first get a separator.
    out += first ? "" : ", ";
    first = false;
    append_debug_text(out, name);
    out += ": ";
    out += dep.debug_string();
  }
  out += "} }";
  return out;
}

}  // namespace qor::sdk
