/*
 * Renders module metadata types as text. Debug strings quote and escape each field through
 * append_debug_text. ModuleMetadata becomes a compact JSON object whose strings go through
 * append_json_string. Debug lists separate items with ", " and JSON arrays with ",".
 */
#include "qor/sdk/metadata.hpp"

#include "qor/sdk/json_text.hpp"

namespace qor::sdk {

std::string_view to_string(RuntimeTarget target) noexcept {
  switch (target) {
    case RuntimeTarget::Native: return "Native";
    case RuntimeTarget::Wasm: return "Wasm";
    case RuntimeTarget::Process: return "Process";
  }
  return "Unknown";
}

namespace {


// An empty list gives "[]".
void append_debug_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    append_debug_text(out, list[i]);
  }
  out += ']';
}

}  // namespace

std::string ModuleCapabilities::debug_string() const {
  std::string out = "ModuleCapabilities { provides: ";
  append_debug_list(out, provides);
  out += ", consumes: ";
  append_debug_list(out, consumes);
  out += ", events: ";
  append_debug_list(out, events);
  out += " }";
  return out;
}

std::string ResolvedDependency::debug_string() const {
  std::string out = "ResolvedDependency { service_name: ";
  append_debug_text(out, service_name);
  out += ", provider: ";
  append_debug_text(out, provider);
  out += ", version: ";
  append_debug_text(out, version);
  out += " }";
  return out;
}

std::string ModuleMetadata::to_json() const {
  std::string out;
  // The reserve counts the four main strings plus a fixed 128 bytes for keys and punctuation.
  // Tags, the health check and any escapes are not counted and may still grow the string.
  out.reserve(128 + name.size() + version.size() + description.size() + author.size());
  out += "{\"name\":";
  append_json_string(out, name);
  out += ",\"version\":";
  append_json_string(out, version);
  out += ",\"description\":";
  append_json_string(out, description);
  out += ",\"author\":";
  append_json_string(out, author);
  out += ",\"runtime\":";
  // The runtime is written as its to_string name, so a value outside the enum becomes "Unknown".
  append_json_string(out, to_string(runtime));
  out += ",\"health_check\":";
  // A missing health check is written as JSON null, not as an empty string.
  if (health_check) {
    append_json_string(out, *health_check);
  } else {
    out += "null";
  }
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, tags[i]);
  }
  out += "]}";
  return out;
}

HealthStatus HealthStatus::with_detail(std::string key, std::string value) && {
  details.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}
HealthStatus HealthStatus::with_detail(std::string key, std::string value) const& {
  return HealthStatus(*this).with_detail(std::move(key), std::move(value));
}

}  // namespace qor::sdk
