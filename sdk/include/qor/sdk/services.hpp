/*
 * Declares the interfaces module code calls the host's services through: seven abstract classes,
 * each destroyed through a virtual destructor and each operation returning a Task. Co_awaiting a
 * Task yields a Result, so a caller checks it before using the value. Key-value watching is spread
 * over three calls: kv_watch yields a string, while kv_poll and kv_unwatch take a subscription id
 * string and return the batched change events or a flag. Apart from the destructors, the only
 * methods with a default body are BlobStoreClient's three streaming and replication operations.
 * Every other method must be implemented by a concrete client.
 */
#pragma once
// The seven host services as module code sees them. Every operation is a
// coroutine run on the async runtime, yielding its value or a QorError.
// Implementations are shared between tasks and threads and hold no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
// On Windows, Asio brings in windows.h and its ERROR macro, which would clash
// with the generated wire enumerant; kj undoes it (and is empty elsewhere).
#include <kj/windows-sanity.h>
#include <nlohmann/json.hpp>

#include "qor/sdk/bytes.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/module_info.hpp"

namespace qor::sdk {

// The return type of every service operation; a Task<void> yields a Result<void> that carries only
// success or a QorError.
template <class T>
using Task = asio::awaitable<Result<T>>;

// One change seen by a key-value watch.
struct KvChangeEvent {
  // A write seen by the watch, carrying the stored bytes.
  struct Put {
    std::string key;
    Bytes value;
    friend bool operator==(const Put&, const Put&) = default;
  };
  // A removal seen by the watch, carrying only the key, since no value is left.
  struct Delete {
    std::string key;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  // Index 0 holds a Put and index 1 a Delete; use std::visit or std::get_if to tell them apart.
  std::variant<Put, Delete> change;

  // Gives the key whichever alternative is held; the reference points into this event and lives
  // only as long as it does.
  const std::string& key() const noexcept {
    return std::visit([](const auto& c) -> const std::string& { return c.key; }, change);
  }
  // Equality compares the variant, so two events are equal only when they hold the same
  // alternative with the same key and, for a Put, the same bytes.
  friend bool operator==(const KvChangeEvent&, const KvChangeEvent&) = default;
};

using ByteVector = std::vector<std::uint8_t>;

class KvStoreClient {
 public:
  virtual ~KvStoreClient() = default;
  virtual Task<std::optional<Bytes>> get(std::string_view key) = 0;
  virtual Task<void> set(std::string_view key, Bytes value) = 0;
  // Unlike the local and blob stores, which yield a bool here, this yields nothing about whether
  // the key existed.
  virtual Task<void> del(std::string_view key) = 0;  // "delete"
  virtual Task<bool> exists(std::string_view key) = 0;
  virtual Task<std::vector<std::pair<std::string, Bytes>>> scan(std::string_view prefix) = 0;
  virtual Task<std::vector<std::string>> list_keys(std::string_view prefix) = 0;
  // A missing value deletes the key.
  virtual Task<std::uint32_t> batch_write(std::vector<std::pair<std::string, std::optional<Bytes>>> ops) = 0;
  // The string yielded here is what kv_poll and kv_unwatch are given as their subscription id.
  virtual Task<std::string> kv_watch(std::string_view prefix) = 0;
  // Yields a vector of events in one reply, which may be empty.
  virtual Task<std::vector<KvChangeEvent>> kv_poll(std::string_view subscription_id) = 0;
  virtual Task<bool> kv_unwatch(std::string_view subscription_id) = 0;
};

class LocalStoreClient {
 public:
  virtual ~LocalStoreClient() = default;
  // Uses plain byte vectors rather than Bytes, unlike the key-value and blob stores.
  virtual Task<std::optional<ByteVector>> get(std::string_view key) = 0;
  virtual Task<void> set(std::string_view key, ByteVector value) = 0;
  virtual Task<bool> del(std::string_view key) = 0;  // "delete"
  virtual Task<bool> exists(std::string_view key) = 0;
  virtual Task<std::vector<std::string>> list_keys(std::string_view prefix) = 0;
  virtual Task<std::vector<std::pair<std::string, ByteVector>>> scan(std::string_view prefix) = 0;
  virtual Task<void> put_batch(const std::vector<std::pair<std::string, ByteVector>>& entries) = 0;
  // Yields a count as a 32-bit number.
  virtual Task<std::uint32_t> delete_batch(const std::vector<std::string>& keys) = 0;
  virtual Task<void> clear() = 0;
};

class BlobStoreClient {
 public:
  virtual ~BlobStoreClient() = default;
  // Yields a string on success rather than nothing.
  virtual Task<std::string> put(std::string_view key, Bytes data) = 0;
  virtual Task<std::optional<Bytes>> get(std::string_view key) = 0;
  virtual Task<bool> del(std::string_view key) = 0;  // "delete"
  virtual Task<bool> exists(std::string_view key) = 0;
  virtual Task<std::vector<std::string>> list_keys(std::string_view prefix) = 0;
  // Not offered by the host yet: these fail without calling it.
  virtual Task<std::string> put_stream(std::string_view key, std::vector<Bytes> chunks);
  virtual Task<std::vector<Bytes>> get_stream(std::string_view key);
  virtual Task<std::string> put_with_replication(std::string_view key, Bytes data, std::uint8_t replication_factor);
};

class EventBusClient {
 public:
  virtual ~EventBusClient() = default;
  virtual Task<void> publish(Event event) = 0;
  virtual Task<std::string> subscribe(std::string pattern) = 0;
  virtual Task<void> unsubscribe(std::string subscription_id) = 0;
};

class MessageBusClient {
 public:
  virtual ~MessageBusClient() = default;
  virtual Task<void> send(std::string target, Message message) = 0;
  virtual Task<Message> request(std::string target, Message message, std::uint64_t timeout_ms) = 0;
};

class ModuleRegistryClient {
 public:
  virtual ~ModuleRegistryClient() = default;
  virtual Task<std::vector<ModuleInfo>> find_by_tag(std::string_view tag) = 0;
  virtual Task<std::optional<ModuleInfo>> get_module(std::string_view module_id) = 0;
  virtual Task<std::vector<std::string>> list_modules() = 0;
  virtual Task<std::vector<std::string>> find_providers(std::string_view pattern) = 0;
  virtual Task<std::optional<ModuleInfo>> get_metadata(std::string_view module_id) = 0;
  // Capabilities come back as free-form JSON, or nullopt.
  virtual Task<std::optional<nlohmann::json>> get_capabilities(std::string_view module_id) = 0;
};

class AssetResolverClient {
 public:
  virtual ~AssetResolverClient() = default;
  virtual Task<Bytes> read(std::string_view path) = 0;
  virtual Task<bool> exists(std::string_view path) = 0;
  virtual Task<std::vector<std::string>> list(std::string_view directory) = 0;
};

}  // namespace qor::sdk
