/*
 * Gives a module context one host-backed client per service, plus the host's runtime handle. This
 * happens only when a service table has been stored; otherwise the context is left unchanged.
 */
#include "ffi_services/service_injection.hpp"

#include "qor/sdk/ffi_clients.hpp"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/runtime.hpp"

namespace qor::sdk {

void inject_services_into_context(ModuleContext& context) {
  // Without a table there is nothing to call through, so the existing clients are kept.
  if (stored_service_vtable() == nullptr) return;
  // The clients are stateless; every one calls through the one stored table.
  context.message_bus = std::make_shared<FfiMessageBusClient>();
  context.event_bus = std::make_shared<FfiEventBusClient>();
  context.kv_store = std::make_shared<FfiKvStoreClient>();
  context.blob_store = std::make_shared<FfiBlobStoreClient>();
  context.local_store = std::make_shared<FfiLocalStoreClient>();
  context.asset_resolver = std::make_shared<FfiAssetResolverClient>();
  context.module_registry = std::make_shared<FfiModuleRegistryClient>();
  context.runtime_handle = get_runtime_handle();
}

}  // namespace qor::sdk
