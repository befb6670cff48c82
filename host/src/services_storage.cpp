// The four storing services: "localstore", "kvstore", "blobstore" and "assets".
#include <cstdio>

#include <qor/wire/ipc_services.capnp.h>

#include "service_state.hpp"

namespace qor::host {

namespace {

namespace ipc = qor::wire::ipc;

// Reads the message root as the given request record.
template <class Record>
typename Record::Reader request_of(capnp::MessageReader& reader) {
  return reader.getRoot<Record>();
}

// The local store and the blob store answer get, delete, exists and
// list_keys alike: a map of key to bytes behind its lock, named by the
// request and reply records of each service.
struct KeyedStore {
  // References into State, so a KeyedStore is valid only while that State lives; it is cheap to
  // pass by value.
  std::mutex& mu;
  std::map<std::string, Bytes, std::less<>>& entries;
};
KeyedStore local_of(State& s) { return {s.local_mu, s.local}; }
KeyedStore blobs_of(State& s) { return {s.blob_mu, s.blobs}; }

// `set_value` writes the found bytes into the reply's own field.
template <class Request, class Response, class SetValue>
Outcome store_get(KeyedStore store, capnp::MessageReader& r, SetValue set_value) {
  // The key is read and checked before the lock is taken, so a bad key never blocks other callers.
  const std::string key = text_of(request_of<Request>(r).getKey(), "key");
  std::lock_guard lock(store.mu);
  const auto it = store.entries.find(key);
  // The lock is held through encoding, so the stored bytes are copied into the reply before
  // another call can change them; a missing key leaves the value field unset.
  return encode<Response>([&](auto reply) {
    reply.setFound(it != store.entries.end());
    if (it != store.entries.end()) set_value(reply, data_of(it->second));
  });
}

template <class Request, class Response>
Outcome store_delete(KeyedStore store, capnp::MessageReader& r) {
  const std::string key = text_of(request_of<Request>(r).getKey(), "key");
  bool deleted = false;
  {
    std::lock_guard lock(store.mu);
    // deleted is false when the key was absent.
    deleted = store.entries.erase(key) > 0;
  }
  return encode<Response>([&](auto reply) { reply.setDeleted(deleted); });
}

template <class Request, class Response>
Outcome store_exists(KeyedStore store, capnp::MessageReader& r) {
  const std::string key = text_of(request_of<Request>(r).getKey(), "key");
  bool exists = false;
  {
    std::lock_guard lock(store.mu);
    exists = store.entries.contains(key);
  }
  return encode<Response>([&](auto reply) { reply.setExists(exists); });
}

template <class Request, class Response>
Outcome store_list_keys(KeyedStore store, capnp::MessageReader& r) {
  // Keys come in sorted order; an empty prefix returns them all.
  const std::string prefix = text_of(request_of<Request>(r).getPrefix(), "prefix");
  std::vector<std::string> keys;
  {
    std::lock_guard lock(store.mu);
    for_prefix(store.entries, prefix, [&](const auto& kv) { keys.push_back(kv.first); });
  }
  return encode<Response>([&](auto reply) { set_texts(reply.initKeys(static_cast<capnp::uint>(keys.size())), keys); });
}

// ---- localstore ----

Outcome local_get(State& s, capnp::MessageReader& r) {
  // Only the name of the value field differs between the two stores, so it is set through this
  // lambda.
  return store_get<ipc::LocalStoreGetRequest, ipc::LocalStoreGetResponse>(
      local_of(s), r, [](auto reply, capnp::Data::Reader value) { reply.setValue(value); });
}

Outcome local_set(State& s, capnp::MessageReader& r) {
  auto req = request_of<ipc::LocalStoreSetRequest>(r);
  std::string key = text_of(req.getKey(), "key");
  Bytes value = bytes_of(req.getValue());
  {
    std::lock_guard lock(s.local_mu);
    // Replaces any existing value for the key.
    s.local.insert_or_assign(std::move(key), std::move(value));
  }
  return encode_empty<ipc::LocalStoreSetResponse>();
}

Outcome local_delete(State& s, capnp::MessageReader& r) {
  return store_delete<ipc::LocalStoreDeleteRequest, ipc::LocalStoreDeleteResponse>(local_of(s), r);
}

Outcome local_exists(State& s, capnp::MessageReader& r) {
  return store_exists<ipc::LocalStoreExistsRequest, ipc::LocalStoreExistsResponse>(local_of(s), r);
}

Outcome local_list_keys(State& s, capnp::MessageReader& r) {
  return store_list_keys<ipc::LocalStoreListKeysRequest, ipc::LocalStoreListKeysResponse>(local_of(s), r);
}

Outcome local_scan(State& s, capnp::MessageReader& r) {
  const std::string prefix = text_of(request_of<ipc::LocalStoreScanRequest>(r).getPrefix(), "prefix");
  std::lock_guard lock(s.local_mu);
  // Pointers into map nodes stay valid because local_mu is held until encoding is done; keys[i]
  // always pairs with values[i].
  std::vector<const std::pair<const std::string, Bytes>*> hits;
  for_prefix(s.local, prefix, [&](const auto& kv) { hits.push_back(&kv); });
  return encode<ipc::LocalStoreScanResponse>([&](auto reply) {
    auto keys = reply.initKeys(static_cast<capnp::uint>(hits.size()));
    auto values = reply.initValues(static_cast<capnp::uint>(hits.size()));
    for (capnp::uint i = 0; i < hits.size(); ++i) {
      keys.set(i, hits[i]->first);
      values.set(i, data_of(hits[i]->second));
    }
  });
}

Outcome local_put_batch(State& s, capnp::MessageReader& r) {
  auto req = request_of<ipc::LocalStoreBatchPutRequest>(r);
  const auto keys = req.getKeys();
  const auto values = req.getValues();
  // The count mismatch is refused before any key is read.
  if (keys.size() != values.size()) {
    return std::unexpected("put_batch needs one value per key: " + std::to_string(keys.size()) + " keys, " +
                           std::to_string(values.size()) + " values");
  }
  // All read before any is stored: a bad key leaves the store unchanged.
  std::vector<std::pair<std::string, Bytes>> entries;
  entries.reserve(keys.size());
  for (capnp::uint i = 0; i < keys.size(); ++i) entries.emplace_back(text_of(keys[i], "key"), bytes_of(values[i]));
  {
    std::lock_guard lock(s.local_mu);
    // Applied in request order, so a key that appears twice keeps its last value.
    for (auto& [key, value] : entries) s.local.insert_or_assign(std::move(key), std::move(value));
  }
  return encode_empty<ipc::LocalStoreBatchPutResponse>();
}

Outcome local_delete_batch(State& s, capnp::MessageReader& r) {
  // texts_of checks every key before anything is erased, so a bad key leaves the store unchanged.
  const auto keys = texts_of(request_of<ipc::LocalStoreBatchDeleteRequest>(r).getKeys(), "key");
  std::uint32_t count = 0;
  {
    std::lock_guard lock(s.local_mu);
    // Only keys that were present are counted; a key listed twice counts once, because its second
    // erase removes nothing.
    for (const auto& key : keys) count += static_cast<std::uint32_t>(s.local.erase(key));
  }
  return encode<ipc::LocalStoreBatchDeleteResponse>([&](auto reply) { reply.setCount(count); });
}

Outcome local_clear(State& s, capnp::MessageReader& r) {
  (void)request_of<ipc::LocalStoreClearRequest>(r);
  {
    std::lock_guard lock(s.local_mu);
    s.local.clear();
  }
  return encode_empty<ipc::LocalStoreClearResponse>();
}

// ---- kvstore ----

// Queues the change for every watch whose prefix covers the key. Called with kv_mu held.
void notify_watches(State& s, const std::string& key, std::uint8_t operation, const Bytes& value) {
  // A watch with an empty prefix sees every key. A delete carries an empty value.
  for (auto& [id, watch] : s.kv_watches) {
    if (key.starts_with(watch.prefix)) watch.pending.push_back({key, operation, operation == 0 ? value : Bytes{}});
  }
}

// The values stored in KvNotification::operation.
constexpr std::uint8_t k_put = 0;
constexpr std::uint8_t k_delete = 1;

Outcome kv_get(State& s, capnp::MessageReader& r) {
  const std::string key = text_of(request_of<ipc::KvGetRequest>(r).getKey(), "key");
  std::lock_guard lock(s.kv_mu);
  const auto it = s.kv.find(key);
  return encode<ipc::KvGetResponse>([&](auto reply) {
    reply.setFound(it != s.kv.end());
    if (it != s.kv.end()) reply.setValue(data_of(it->second));
  });
}

Outcome kv_set(State& s, capnp::MessageReader& r) {
  auto req = request_of<ipc::KvSetRequest>(r);
  std::string key = text_of(req.getKey(), "key");
  Bytes value = bytes_of(req.getValue());
  std::lock_guard lock(s.kv_mu);
  // Must come before the insert: the value is moved into the map on the next line, so the watch
  // has to copy it first.
  notify_watches(s, key, k_put, value);
  s.kv.insert_or_assign(std::move(key), std::move(value));
  // An empty reply, so no buffer is handed back.
  return Bytes{};  // "set" has no reply record
}

Outcome kv_delete(State& s, capnp::MessageReader& r) {
  const std::string key = text_of(request_of<ipc::KvDeleteRequest>(r).getKey(), "key");
  std::lock_guard lock(s.kv_mu);
  // Deleting a key that is absent notifies nobody.
  if (s.kv.erase(key) > 0) notify_watches(s, key, k_delete, {});
  return Bytes{};  // "delete" has no reply record
}

Outcome kv_exists(State& s, capnp::MessageReader& r) {
  const std::string key = text_of(request_of<ipc::KvExistsRequest>(r).getKey(), "key");
  bool exists = false;
  {
    std::lock_guard lock(s.kv_mu);
    exists = s.kv.contains(key);
  }
  return encode<ipc::KvExistsResponse>([&](auto reply) { reply.setExists(exists); });
}

Outcome kv_scan(State& s, capnp::MessageReader& r) {
  const std::string prefix = text_of(request_of<ipc::KvScanRequest>(r).getPrefix(), "prefix");
  std::lock_guard lock(s.kv_mu);
  std::vector<const std::pair<const std::string, Bytes>*> hits;
  // As in local_scan, the pointers stay valid while kv_mu is held through encoding.
  for_prefix(s.kv, prefix, [&](const auto& kv) { hits.push_back(&kv); });
  return encode<ipc::KvScanResponse>([&](auto reply) {
    auto keys = reply.initKeys(static_cast<capnp::uint>(hits.size()));
    auto values = reply.initValues(static_cast<capnp::uint>(hits.size()));
    for (capnp::uint i = 0; i < hits.size(); ++i) {
      keys.set(i, hits[i]->first);
      values.set(i, data_of(hits[i]->second));
    }
  });
}

Outcome kv_list_keys(State& s, capnp::MessageReader& r) {
  const std::string prefix = text_of(request_of<ipc::KvListKeysRequest>(r).getPrefix(), "prefix");
  std::vector<std::string> keys;
  {
    std::lock_guard lock(s.kv_mu);
    for_prefix(s.kv, prefix, [&](const auto& kv) { keys.push_back(kv.first); });
  }
  return encode<ipc::KvListKeysResponse>(
      [&](auto reply) { set_texts(reply.initKeys(static_cast<capnp::uint>(keys.size())), keys); });
}

// All ops are decoded and checked first, so a bad key stores nothing; the rest are then applied in
// order under one lock.
Outcome kv_batch_write(State& s, capnp::MessageReader& r) {
  struct Op {
    std::string key;
    Bytes value;
    bool is_delete;
  };
  std::vector<Op> ops;
  for (auto op : request_of<ipc::KvBatchWriteRequest>(r).getOps()) {
    ops.push_back({text_of(op.getKey(), "key"), bytes_of(op.getValue()), op.getIsDelete()});
  }
  std::lock_guard lock(s.kv_mu);
  for (auto& op : ops) {
    if (op.is_delete) {
      if (s.kv.erase(op.key) > 0) notify_watches(s, op.key, k_delete, {});
    } else {
      // Notify before the move, as in kv_set.
      notify_watches(s, op.key, k_put, op.value);
      s.kv.insert_or_assign(std::move(op.key), std::move(op.value));
    }
  }
  // Counts every op, including deletes of keys that were absent.
  return encode<ipc::KvBatchWriteResponse>([&](auto reply) { reply.setCount(static_cast<std::uint32_t>(ops.size())); });
}

Outcome kv_watch(State& s, capnp::MessageReader& r) {
  std::string prefix = text_of(request_of<ipc::KvWatchRequest>(r).getPrefix(), "prefix");
  std::string id;
  {
    std::lock_guard lock(s.kv_mu);
    // Ids count up from 1 ("kv-watch-1", …) and are never reused. A new watch starts with an empty
    // queue, so only later changes reach it.
    id = "kv-watch-" + std::to_string(s.next_watch++);
    s.kv_watches.emplace(id, KvWatch{std::move(prefix), {}});
  }
  return encode<ipc::KvWatchResponse>([&](auto reply) { reply.setSubscriptionId(id); });
}

Outcome kv_poll(State& s, capnp::MessageReader& r) {
  const std::string id = text_of(request_of<ipc::KvPollWatchRequest>(r).getSubscriptionId(), "subscriptionId");
  std::vector<KvNotification> pending;
  {
    std::lock_guard lock(s.kv_mu);
    auto it = s.kv_watches.find(id);
    if (it == s.kv_watches.end()) return std::unexpected("no key-value watch '" + id + "'");
    // The swap empties the queue, so each notification is returned by exactly one poll; a poll
    // with nothing new returns an empty list.
    pending.swap(it->second.pending);
  }
  return encode<ipc::KvPollWatchResponse>([&](auto reply) {
    auto events = reply.initEvents(static_cast<capnp::uint>(pending.size()));
    for (capnp::uint i = 0; i < pending.size(); ++i) {
      events[i].setSubscriptionId(id);
      events[i].setKey(pending[i].key);
      events[i].setOperation(pending[i].operation);
      // Deletes carry an empty value.
      events[i].setValue(data_of(pending[i].value));
    }
  });
}

Outcome kv_unwatch(State& s, capnp::MessageReader& r) {
  const std::string id = text_of(request_of<ipc::KvUnwatchRequest>(r).getSubscriptionId(), "subscriptionId");
  bool removed = false;
  {
    std::lock_guard lock(s.kv_mu);
    // removed is false for an unknown id; any notifications still queued for the watch are dropped
    // with it.
    removed = s.kv_watches.erase(id) > 0;
  }
  return encode<ipc::KvUnwatchResponse>([&](auto reply) { reply.setRemoved(removed); });
}

// ---- blobstore ----

// FNV-1a over the blob: enough to tell two uploads apart, not a security measure.
std::string checksum_of(const Bytes& data) {
  // The FNV-1a 64-bit offset basis, with the FNV prime below; an empty blob gives this starting
  // value unchanged.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : data) {
    h ^= b;
    // XOR first, then multiply, for each byte in turn.
    h *= 0x100000001b3ULL;
  }
  char text[32];
  // "fnv1a64:" followed by 16 lowercase hex digits is 24 characters, which fits in the 32-byte
  // buffer with its terminating zero.
  std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(h));
  return text;
}

Outcome blob_put(State& s, capnp::MessageReader& r) {
  auto req = request_of<ipc::BlobStorePutRequest>(r);
  std::string key = text_of(req.getKey(), "key");
  Bytes data = bytes_of(req.getData());
  // Computed before the data is moved into the map.
  const std::string checksum = checksum_of(data);
  {
    std::lock_guard lock(s.blob_mu);
    s.blobs.insert_or_assign(std::move(key), std::move(data));
  }
  return encode<ipc::BlobStorePutResponse>([&](auto reply) { reply.setChecksum(checksum); });
}

Outcome blob_get(State& s, capnp::MessageReader& r) {
  return store_get<ipc::BlobStoreGetRequest, ipc::BlobStoreGetResponse>(
      blobs_of(s), r, [](auto reply, capnp::Data::Reader data) { reply.setData(data); });
}

Outcome blob_delete(State& s, capnp::MessageReader& r) {
  return store_delete<ipc::BlobStoreDeleteRequest, ipc::BlobStoreDeleteResponse>(blobs_of(s), r);
}

Outcome blob_exists(State& s, capnp::MessageReader& r) {
  return store_exists<ipc::BlobStoreExistsRequest, ipc::BlobStoreExistsResponse>(blobs_of(s), r);
}

Outcome blob_list_keys(State& s, capnp::MessageReader& r) {
  return store_list_keys<ipc::BlobStoreListRequest, ipc::BlobStoreListResponse>(blobs_of(s), r);
}

// ---- assets ----

Outcome asset_read(State& s, capnp::MessageReader& r) {
  const std::string path = text_of(request_of<ipc::AssetReadRequest>(r).getPath(), "path");
  std::lock_guard lock(s.asset_mu);
  const auto it = s.assets.find(path);
  // The reply has no "found" flag: a missing asset reads as no data.
  return encode<ipc::AssetReadResponse>([&](auto reply) {
    if (it != s.assets.end()) reply.setData(data_of(it->second));
  });
}

Outcome asset_exists(State& s, capnp::MessageReader& r) {
  const std::string path = text_of(request_of<ipc::AssetExistsRequest>(r).getPath(), "path");
  bool exists = false;
  {
    std::lock_guard lock(s.asset_mu);
    exists = s.assets.contains(path);
  }
  return encode<ipc::AssetExistsResponse>([&](auto reply) { reply.setExists(exists); });
}

// The names directly inside `directory` ("" or "/" for the top): files, and
// each subdirectory once with a trailing '/'.
Outcome asset_list(State& s, capnp::MessageReader& r) {
  // For example, with assets "img/a.png", "img/icons/x.png", "img/icons/y.png" and "readme", "img"
  // lists "a.png" and "icons/", while "" lists "img/" and "readme".
  std::string dir = text_of(request_of<ipc::AssetListRequest>(r).getDirectory(), "directory");
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  std::vector<std::string> names;
  {
    std::lock_guard lock(s.asset_mu);
    for_prefix(s.assets, prefix, [&](const auto& kv) {
      const std::string_view rest = std::string_view(kv.first).substr(prefix.size());
      const auto slash = rest.find('/');
      // A file keeps its full remaining name; for anything deeper, only the first component and
      // its slash are kept.
      std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
      // Keys that share a prefix are adjacent in the sorted map, so comparing with the last name
      // is enough to list each subdirectory once; a key equal to the prefix itself gives an empty
      // name and is skipped.
      if (!name.empty() && (names.empty() || names.back() != name)) names.push_back(std::move(name));
    });
  }
  return encode<ipc::AssetListResponse>(
      [&](auto reply) { set_texts(reply.initFiles(static_cast<capnp::uint>(names.size())), names); });
}

}  // namespace

// Replaces any methods already registered under these four service names.
void add_storage_handlers(HandlerTable& t) {
  t["localstore"] = {{"get", &local_get},           {"set", &local_set},
                     {"delete", &local_delete},     {"exists", &local_exists},
                     {"list_keys", &local_list_keys}, {"scan", &local_scan},
                     {"put_batch", &local_put_batch}, {"delete_batch", &local_delete_batch},
                     {"clear", &local_clear}};
  t["kvstore"] = {{"get", &kv_get},           {"set", &kv_set},         {"delete", &kv_delete},
                  {"exists", &kv_exists},     {"scan", &kv_scan},       {"list_keys", &kv_list_keys},
                  {"batch_write", &kv_batch_write}, {"watch", &kv_watch}, {"poll", &kv_poll},
                  {"unwatch", &kv_unwatch}};
  t["blobstore"] = {{"put", &blob_put},       {"get", &blob_get},       {"delete", &blob_delete},
                    {"exists", &blob_exists}, {"list_keys", &blob_list_keys}};
  t["assets"] = {{"read", &asset_read}, {"exists", &asset_exists}, {"list", &asset_list}};
}

}  // namespace qor::host
