#pragma once
// What a module is given at init and on ready.

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/sdk/metadata.hpp"
#include "qor/sdk/services.hpp"

namespace qor::sdk {

class Runtime;
using RuntimeHandle = std::shared_ptr<Runtime>;

struct ModuleContext {
  std::string id;
  nlohmann::json config = nlohmann::json::object();
  ModuleCapabilities capabilities;
  std::shared_ptr<MessageBusClient> message_bus;
  std::shared_ptr<EventBusClient> event_bus;
  std::shared_ptr<KvStoreClient> kv_store;
  std::shared_ptr<BlobStoreClient> blob_store;
  std::shared_ptr<LocalStoreClient> local_store;
  std::shared_ptr<AssetResolverClient> asset_resolver;
  std::shared_ptr<ModuleRegistryClient> module_registry;
  std::map<std::string, ResolvedDependency> dependencies;
  RuntimeHandle runtime_handle;

  ModuleContext() = default;
  explicit ModuleContext(std::string id) : id(std::move(id)) {}

  // "ModuleContext { id: ..., config: ..., capabilities: ..., has_messaging: ...,
  // has_events, has_storage, has_blob_store, has_assets, has_registry, dependencies }".
  // Clients are shown only as whether they are there; the local store and the
  // runtime handle are not shown.
  std::string debug_string() const;
};

}  // namespace qor::sdk
