/*
 * Exposes the host's "localstore" service as coroutine methods. Each method fills one Cap'n Proto
 * request record and hands it to call_and_read or call_host_ignoring_reply, which build the
 * request, call the host and decode the reply. Every key, prefix and value is size-checked before
 * its field is made, so an argument that is too large fails as an Internal error and nothing is
 * sent. Replies become an optional value, a flag, a count, a key list or key/value pairs, and a
 * reply text that is not UTF-8 fails the whole call.
 */
#include <algorithm>
#include <string>
#include <utility>

#include <qor/wire/ipc_services.capnp.h>

#include "ffi_services/service_call.hpp"
#include "qor/sdk/ffi_clients.hpp"

namespace qor::sdk {

namespace {

namespace ipc = qor::wire::ipc;
using namespace detail;

// Every call here is addressed by this service name together with its method name.
constexpr std::string_view k_service = "localstore";

}  // namespace

Task<std::optional<ByteVector>> FfiLocalStoreClient::get(std::string_view key) {
  co_return co_await call_and_read<ipc::LocalStoreGetRequest, ipc::LocalStoreGetResponse>(
      k_service, "get", [&](ipc::LocalStoreGetRequest::Builder req) { set_text(req.initKey(text_size(key)), key); },
      [](ipc::LocalStoreGetResponse::Reader reply) -> std::optional<ByteVector> {
        // A found key with no value is an empty value, not a missing one.
        if (!reply.getFound()) return std::nullopt;
        return take_vector(reply.getValue());
      });
}

// The value is taken by value, so it lives in the coroutine frame while data_of points the request
// at its bytes.
Task<void> FfiLocalStoreClient::set(std::string_view key, ByteVector value) {
  co_return co_await call_host_ignoring_reply<ipc::LocalStoreSetRequest>(
      k_service, "set", [&](ipc::LocalStoreSetRequest::Builder req) {
        set_text(req.initKey(text_size(key)), key);
        // data_of rejects a value of more than 2^29 - 1 bytes, which build_request reports as
        // "localstore set: ..." without sending anything.
        req.setValue(data_of(value));
      });
}

// On the wire the method is named "delete", not "del". The result is the host's own deleted flag.
Task<bool> FfiLocalStoreClient::del(std::string_view key) {
  co_return co_await call_and_read<ipc::LocalStoreDeleteRequest, ipc::LocalStoreDeleteResponse>(
      k_service, "delete", [&](ipc::LocalStoreDeleteRequest::Builder req) { set_text(req.initKey(text_size(key)), key); },
      [](ipc::LocalStoreDeleteResponse::Reader reply) { return reply.getDeleted(); });
}

Task<bool> FfiLocalStoreClient::exists(std::string_view key) {
  co_return co_await call_and_read<ipc::LocalStoreExistsRequest, ipc::LocalStoreExistsResponse>(
      k_service, "exists", [&](ipc::LocalStoreExistsRequest::Builder req) { set_text(req.initKey(text_size(key)), key); },
      [](ipc::LocalStoreExistsResponse::Reader reply) { return reply.getExists(); });
}

// An empty prefix is sent as a zero-length text. Each returned key is checked for UTF-8, and one
// bad key fails the whole list.
Task<std::vector<std::string>> FfiLocalStoreClient::list_keys(std::string_view prefix) {
  co_return co_await call_and_read<ipc::LocalStoreListKeysRequest, ipc::LocalStoreListKeysResponse>(
      k_service, "list_keys",
      [&](ipc::LocalStoreListKeysRequest::Builder req) { set_text(req.initPrefix(text_size(prefix)), prefix); },
      [](ipc::LocalStoreListKeysResponse::Reader reply) { return take_text_list(reply.getKeys()); });
}

// Key faults carry the "Invalid UTF-8 in key: " prefix. If there are fewer values than keys the
// call fails, and extra values are ignored.
Task<std::vector<std::pair<std::string, ByteVector>>> FfiLocalStoreClient::scan(std::string_view prefix) {
  co_return co_await call_and_read<ipc::LocalStoreScanRequest, ipc::LocalStoreScanResponse>(
      k_service, "scan",
      [&](ipc::LocalStoreScanRequest::Builder req) { set_text(req.initPrefix(text_size(prefix)), prefix); },
      [](ipc::LocalStoreScanResponse::Reader reply) {
        // Both lists are located before any element is read.
        const auto keys = reply.getKeys();
        return take_scan_pairs(keys, reply.getValues(), take_vector);
      });
}

// Keys and values go out as two parallel lists, both sized to entries.size(). For example, with 3
// entries, keys[i] and values[i] for i = 0..2 form each pair.
Task<void> FfiLocalStoreClient::put_batch(const std::vector<std::pair<std::string, ByteVector>>& entries) {
  co_return co_await call_host_ignoring_reply<ipc::LocalStoreBatchPutRequest>(
      k_service, "put_batch", [&](ipc::LocalStoreBatchPutRequest::Builder req) {
        auto keys = req.initKeys(list_size(entries.size()));
        // Each key is checked as its element is made. A key that is too long stops the building
        // partway, and nothing is sent.
        for (capnp::uint i = 0; i < keys.size(); ++i) set_text(keys.init(i, text_size(entries[i].first)), entries[i].first);
        auto values = req.initValues(list_size(entries.size()));
        for (capnp::uint i = 0; i < values.size(); ++i) values.set(i, data_of(entries[i].second));
      });
}

// The count is reported as a 32-bit value.
Task<std::uint32_t> FfiLocalStoreClient::delete_batch(const std::vector<std::string>& keys) {
  co_return co_await call_and_read<ipc::LocalStoreBatchDeleteRequest, ipc::LocalStoreBatchDeleteResponse>(
      k_service, "delete_batch",
      [&](ipc::LocalStoreBatchDeleteRequest::Builder req) {
        auto list = req.initKeys(list_size(keys.size()));
        for (capnp::uint i = 0; i < list.size(); ++i) set_text(list.init(i, text_size(keys[i])), keys[i]);
      },
      // The host's count, as it reports it; not compared with the keys sent.
      [](ipc::LocalStoreBatchDeleteResponse::Reader reply) { return reply.getCount(); });
}

// The request root is left with no fields set, so any reply from the host counts as success.
Task<void> FfiLocalStoreClient::clear() {
  co_return co_await call_host_ignoring_reply<ipc::LocalStoreClearRequest>(
      k_service, "clear", [](ipc::LocalStoreClearRequest::Builder) {});
}

}  // namespace qor::sdk
