// The module registry. "find_by_tag" and "get_module" answer with JSON
// records; the other four with Cap'n Proto records.
#include <algorithm>

#include <capnp/any.h>
#include <nlohmann/json.hpp>
#include <qor/wire/ipc_services.capnp.h>

#include "service_state.hpp"

namespace qor::host {

namespace {

namespace ipc = qor::wire::ipc;
using ojson = nlohmann::ordered_json;

// "find_by_tag" and "get_module" send a bare struct whose one pointer is the text.
std::string one_text_argument(capnp::MessageReader& r, std::string_view field) {
  // Reads the root without a schema; a struct with no pointers is treated as an empty text.
  const auto pointers = r.getRoot<capnp::AnyStruct>().getPointerSection();
  if (pointers.size() == 0) return {};
  return text_of(pointers[0].getAs<capnp::Text>(), field);
}

// ordered_json keeps member order as written: name, version, tags, then capabilities.
ojson info_json(const sdk::ModuleInfo& info) {
  return ojson{{"name", info.name},
               {"version", info.version},
               {"tags", info.tags},
               {"capabilities",
                ojson{{"provides", info.capabilities.provides},
                      {"consumes", info.capabilities.consumes},
                      {"events", info.capabilities.events}}}};
}

Bytes json_bytes(const ojson& doc) {
  // Compact output (indent -1) without escaping to ASCII; invalid UTF-8 in module strings is
  // replaced instead of making dump throw.
  const std::string text = doc.dump(-1, ' ', false, ojson::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

// "name" matches itself; "prefix*" matches everything that begins with prefix.
bool matches(std::string_view pattern, std::string_view name) {
  // For example, "db.*" matches "db.read", and "*" alone matches every name; a '*' anywhere else
  // is compared literally.
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

// An exact match against each tag; results come in module id order, and an unknown tag gives an
// empty JSON array.
Outcome find_by_tag(State& s, capnp::MessageReader& r) {
  const std::string tag = one_text_argument(r, "tag");
  ojson list = ojson::array();
  std::lock_guard lock(s.registry_mu);
  for (const auto& [id, module] : s.modules) {
    const auto& tags = module.tags;
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) list.push_back(info_json(module));
  }
  return json_bytes(list);
}

Outcome get_module(State& s, capnp::MessageReader& r) {
  const std::string id = one_text_argument(r, "module id");
  std::lock_guard lock(s.registry_mu);
  const auto it = s.modules.find(id);
  // An empty reply means call_service_entry hands back no buffer, while the status is still Ok.
  if (it == s.modules.end()) return Bytes{};  // no such module: an empty reply
  return json_bytes(info_json(it->second));
}

Outcome list_modules(State& s, capnp::MessageReader& r) {
  (void)r.getRoot<capnp::AnyStruct>();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(s.registry_mu);
    // The ids are copied out so that encoding happens after the lock is released.
    for (const auto& [id, module] : s.modules) ids.push_back(id);
  }
  return encode<ipc::RegistryListModulesResponse>(
      [&](auto reply) { set_texts(reply.initModules(static_cast<capnp::uint>(ids.size())), ids); });
}

// Each module is listed once, however many of its provides entries match the pattern.
Outcome find_providers(State& s, capnp::MessageReader& r) {
  const std::string pattern = text_of(r.getRoot<ipc::RegistryFindProvidersRequest>().getPattern(), "pattern");
  std::vector<std::string> ids;
  {
    std::lock_guard lock(s.registry_mu);
    for (const auto& [id, module] : s.modules) {
      const auto& provides = module.capabilities.provides;
      if (std::any_of(provides.begin(), provides.end(), [&](const auto& p) { return matches(pattern, p); })) {
        ids.push_back(id);
      }
    }
  }
  return encode<ipc::RegistryFindProvidersResponse>(
      [&](auto reply) { set_texts(reply.initProviders(static_cast<capnp::uint>(ids.size())), ids); });
}

Outcome get_metadata(State& s, capnp::MessageReader& r) {
  const std::string id = text_of(r.getRoot<ipc::RegistryGetMetadataRequest>().getModuleId(), "moduleId");
  std::lock_guard lock(s.registry_mu);
  const auto it = s.modules.find(id);
  // An unknown id gives an empty reply, not a record with found set to false.
  if (it == s.modules.end()) return Bytes{};
  const auto& info = it->second;
  return encode<ipc::RegistryGetMetadataResponse>([&](auto reply) {
    reply.setName(info.name);
    reply.setVersion(info.version);
    // Capabilities are left out; get_capabilities answers them.
    set_texts(reply.initTags(static_cast<capnp::uint>(info.tags.size())), info.tags);
  });
}

// "requires" is what the module consumes.
Outcome get_capabilities(State& s, capnp::MessageReader& r) {
  const std::string id = text_of(r.getRoot<ipc::RegistryGetCapabilitiesRequest>().getModuleId(), "moduleId");
  std::lock_guard lock(s.registry_mu);
  const auto it = s.modules.find(id);
  if (it == s.modules.end()) return Bytes{};
  const auto& caps = it->second.capabilities;
  return encode<ipc::RegistryGetCapabilitiesResponse>([&](auto reply) {
    set_texts(reply.initProvides(static_cast<capnp::uint>(caps.provides.size())), caps.provides);
    set_texts(reply.initRequires(static_cast<capnp::uint>(caps.consumes.size())), caps.consumes);
  });
}

}  // namespace

// Replaces any methods already registered under "registry".
void add_registry_handlers(HandlerTable& t) {
  t["registry"] = {{"find_by_tag", &find_by_tag},       {"get_module", &get_module},
                   {"list_modules", &list_modules},     {"find_providers", &find_providers},
                   {"get_metadata", &get_metadata},     {"get_capabilities", &get_capabilities}};
}

}  // namespace qor::host
