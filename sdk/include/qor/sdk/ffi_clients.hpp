#pragma once
// The host-backed service clients. Each operation is one host call through
// the stored service table, carrying an ipc_services request record and
// reading its reply record. The clients hold nothing: every instance behaves
// alike and can be shared freely between tasks and threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/sdk/bytes.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/services.hpp"

namespace qor::sdk {

// Service "messagebus".
class FfiMessageBusClient final : public MessageBusClient {
 public:
  Task<void> send(std::string target, Message message) override;
  // The reply carries an empty correlation id and priority Normal, whatever
  // the request message held; the time-out is only passed on to the host.
  Task<Message> request(std::string target, Message message, std::uint64_t timeout_ms) override;
};

// Service "localstore".
class FfiLocalStoreClient final : public LocalStoreClient {
 public:
  Task<std::optional<ByteVector>> get(std::string_view key) override;
  Task<void> set(std::string_view key, ByteVector value) override;
  Task<bool> del(std::string_view key) override;
  Task<bool> exists(std::string_view key) override;
  Task<std::vector<std::string>> list_keys(std::string_view prefix) override;
  Task<std::vector<std::pair<std::string, ByteVector>>> scan(std::string_view prefix) override;
  Task<void> put_batch(const std::vector<std::pair<std::string, ByteVector>>& entries) override;
  Task<std::uint32_t> delete_batch(const std::vector<std::string>& keys) override;
  Task<void> clear() override;
};

// Service "kvstore".
class FfiKvStoreClient final : public KvStoreClient {
 public:
  Task<std::optional<Bytes>> get(std::string_view key) override;
  Task<void> set(std::string_view key, Bytes value) override;
  Task<void> del(std::string_view key) override;
  Task<bool> exists(std::string_view key) override;
  Task<std::vector<std::pair<std::string, Bytes>>> scan(std::string_view prefix) override;
  Task<std::vector<std::string>> list_keys(std::string_view prefix) override;
  Task<std::uint32_t> batch_write(std::vector<std::pair<std::string, std::optional<Bytes>>> ops) override;
  Task<std::string> kv_watch(std::string_view prefix) override;
  // Notifications with an operation other than put (0) or delete (1) are
  // passed over, though their key must still be valid UTF-8.
  Task<std::vector<KvChangeEvent>> kv_poll(std::string_view subscription_id) override;
  Task<bool> kv_unwatch(std::string_view subscription_id) override;
};

// Service "eventbus".
class FfiEventBusClient final : public EventBusClient {
 public:
  // Of the metadata only "correlation_id" is sent.
  Task<void> publish(Event event) override;
  Task<std::string> subscribe(std::string pattern) override;
  Task<void> unsubscribe(std::string subscription_id) override;
};

// Service "blobstore". Streaming and replicated writes keep the interface's
// failing defaults and never reach the host.
class FfiBlobStoreClient final : public BlobStoreClient {
 public:
  Task<std::string> put(std::string_view key, Bytes data) override;
  Task<std::optional<Bytes>> get(std::string_view key) override;
  Task<bool> del(std::string_view key) override;
  Task<bool> exists(std::string_view key) override;
  Task<std::vector<std::string>> list_keys(std::string_view prefix) override;
};

// Service "registry". "find_by_tag" and "get_module" answer with JSON text
// (see module_info.hpp), the other four with Cap'n Proto records. A zero-byte
// reply means "nothing" for find_by_tag (empty list), get_module, get_metadata
// and get_capabilities (none); list_modules and find_providers fail on it.
// A text argument longer than a Cap'n Proto text can hold (2^29 - 2 bytes)
// fails with an Internal error without calling the host.
class FfiModuleRegistryClient final : public ModuleRegistryClient {
 public:
  Task<std::vector<ModuleInfo>> find_by_tag(std::string_view tag) override;
  Task<std::optional<ModuleInfo>> get_module(std::string_view module_id) override;
  Task<std::vector<std::string>> list_modules() override;
  Task<std::vector<std::string>> find_providers(std::string_view pattern) override;
  // Name, version and tags from the reply; the capabilities stay empty.
  Task<std::optional<ModuleInfo>> get_metadata(std::string_view module_id) override;
  // {"provides": [...], "requires": [...]}, both members always present.
  Task<std::optional<nlohmann::json>> get_capabilities(std::string_view module_id) override;
};

// Service "assets".
class FfiAssetResolverClient final : public AssetResolverClient {
 public:
  Task<Bytes> read(std::string_view path) override;
  Task<bool> exists(std::string_view path) override;
  Task<std::vector<std::string>> list(std::string_view directory) override;
};

}  // namespace qor::sdk
