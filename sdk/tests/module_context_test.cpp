// The module context and its debug text.
#include <gtest/gtest.h>

#include "qor/sdk/ffi_clients.hpp"
#include "qor/sdk/module_context.hpp"

using namespace qor::sdk;

TEST(ModuleContextRecord, NewContextAndDebugText) {
  // A context built from an id alone has an empty JSON object as config, no dependencies, a null
  // runtime handle and no client set.
  ModuleContext c("metrics-1");
  EXPECT_TRUE(c.config.is_object());
  EXPECT_TRUE(c.config.empty());
  EXPECT_TRUE(c.dependencies.empty());
  EXPECT_EQ(c.runtime_handle, nullptr);
  // The six has_* flags report whether the matching client pointer is set, and config is printed
  // as compact JSON.
  EXPECT_EQ(c.debug_string(),
            "ModuleContext { id: \"metrics-1\", config: {}, capabilities: ModuleCapabilities { provides: [], "
            "consumes: [], events: [] }, has_messaging: false, has_events: false, has_storage: false, "
            "has_blob_store: false, has_assets: false, has_registry: false, dependencies: {} }");

  // The local store is not shown: filling it changes nothing.
  const std::string before = c.debug_string();
  c.local_store = std::make_shared<FfiLocalStoreClient>();
  EXPECT_EQ(c.debug_string(), before);

  c.message_bus = std::make_shared<FfiMessageBusClient>();
  c.event_bus = std::make_shared<FfiEventBusClient>();
  c.kv_store = std::make_shared<FfiKvStoreClient>();
  c.blob_store = std::make_shared<FfiBlobStoreClient>();
  c.asset_resolver = std::make_shared<FfiAssetResolverClient>();
  c.module_registry = std::make_shared<FfiModuleRegistryClient>();
  // Dependencies are printed as a map from the quoted service name to the ResolvedDependency's own
  // debug text.
  c.dependencies.emplace("kv", ResolvedDependency("kv", "core", "1.0"));
  c.config["interval"] = 5;
  // With all six clients set, all six flags become true; config now shows the interval key that
  // was written into it.
  EXPECT_EQ(c.debug_string(),
            "ModuleContext { id: \"metrics-1\", config: {\"interval\":5}, capabilities: ModuleCapabilities { "
            "provides: [], consumes: [], events: [] }, has_messaging: true, has_events: true, has_storage: true, "
            "has_blob_store: true, has_assets: true, has_registry: true, dependencies: {\"kv\": ResolvedDependency "
            "{ service_name: \"kv\", provider: \"core\", version: \"1.0\" }} }");
}
