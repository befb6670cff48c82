/*
 * Reads, writes, scans and watches keys through the host's "kvstore" service. Methods with a
 * meaningful reply pass call_and_read the service name, a method name, a request-filling lambda
 * and a reply-reading lambda; set and del use call_host_ignoring_reply and read nothing back. A
 * watch is opened with kv_watch, whose subscription id is then handed to kv_poll for change
 * notifications and to kv_unwatch to end it.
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

constexpr std::string_view k_service = "kvstore";

// Operations of a change notification.
constexpr std::uint8_t k_op_put = 0;
// Values of a notification's operation field; kv_poll skips any other value.
constexpr std::uint8_t k_op_delete = 1;


}  // namespace

Task<std::optional<Bytes>> FfiKvStoreClient::get(std::string_view key) {
  co_return co_await call_and_read<ipc::KvGetRequest, ipc::KvGetResponse>(
      k_service, "get", [&](ipc::KvGetRequest::Builder req) { set_text(req.initKey(text_size(key)), key); },
      [](ipc::KvGetResponse::Reader reply) -> std::optional<Bytes> {
        // A found key with no value is an empty value, not a missing one.
        if (!reply.getFound()) return std::nullopt;
        return take_bytes(reply.getValue());
      });
}

// The key and the value's bytes go in one request; nothing is read back.
Task<void> FfiKvStoreClient::set(std::string_view key, Bytes value) {
  co_return co_await call_host_ignoring_reply<ipc::KvSetRequest>(k_service, "set", [&](ipc::KvSetRequest::Builder req) {
    set_text(req.initKey(text_size(key)), key);
    req.setValue(data_of(value));
  });
}

// The member del maps to the wire method "delete".
Task<void> FfiKvStoreClient::del(std::string_view key) {
  co_return co_await call_host_ignoring_reply<ipc::KvDeleteRequest>(
      k_service, "delete", [&](ipc::KvDeleteRequest::Builder req) { set_text(req.initKey(text_size(key)), key); });
}

Task<bool> FfiKvStoreClient::exists(std::string_view key) {
  co_return co_await call_and_read<ipc::KvExistsRequest, ipc::KvExistsResponse>(
      k_service, "exists", [&](ipc::KvExistsRequest::Builder req) { set_text(req.initKey(text_size(key)), key); },
      [](ipc::KvExistsResponse::Reader reply) { return reply.getExists(); });
}

// scan returns key and value pairs for the keys under the prefix, as the host lists them.
Task<std::vector<std::pair<std::string, Bytes>>> FfiKvStoreClient::scan(std::string_view prefix) {
  co_return co_await call_and_read<ipc::KvScanRequest, ipc::KvScanResponse>(
      k_service, "scan", [&](ipc::KvScanRequest::Builder req) { set_text(req.initPrefix(text_size(prefix)), prefix); },
      [](ipc::KvScanResponse::Reader reply) {
        // Both lists are located before any element is read.
        const auto keys = reply.getKeys();
        // take_bytes is the converter applied to each value.
        return take_scan_pairs(keys, reply.getValues(), take_bytes);
      });
}

Task<std::vector<std::string>> FfiKvStoreClient::list_keys(std::string_view prefix) {
  co_return co_await call_and_read<ipc::KvListKeysRequest, ipc::KvListKeysResponse>(
      k_service, "list_keys",
      [&](ipc::KvListKeysRequest::Builder req) { set_text(req.initPrefix(text_size(prefix)), prefix); },
      [](ipc::KvListKeysResponse::Reader reply) { return take_text_list(reply.getKeys()); });
}

// Each op pairs a key with the value to write, or with no value to delete that key.
Task<std::uint32_t> FfiKvStoreClient::batch_write(std::vector<std::pair<std::string, std::optional<Bytes>>> ops) {
  co_return co_await call_and_read<ipc::KvBatchWriteRequest, ipc::KvBatchWriteResponse>(
      k_service, "batch_write",
      [&](ipc::KvBatchWriteRequest::Builder req) {
        auto list = req.initOps(list_size(ops.size()));
        // The loop runs over the built list and reads ops at the same index, so the ops keep their
        // order on the wire.
        for (capnp::uint i = 0; i < list.size(); ++i) {
          const auto& [key, value] = ops[i];
          auto op = list[i];
          set_text(op.initKey(text_size(key)), key);
          if (value) {
            op.setValue(data_of(*value));
          } else {
            // A delete still carries a present, empty value.
            op.initValue(0);
            // isDelete is set only here; a write leaves it at its schema default.
            op.setIsDelete(true);
          }
        }
      },
      // The host's count, as it reports it; not compared with the ops sent.
      [](ipc::KvBatchWriteResponse::Reader reply) { return reply.getCount(); });
}

// The returned id is what kv_poll and kv_unwatch take.
Task<std::string> FfiKvStoreClient::kv_watch(std::string_view prefix) {
  co_return co_await call_and_read<ipc::KvWatchRequest, ipc::KvWatchResponse>(
      k_service, "watch",
      [&](ipc::KvWatchRequest::Builder req) {
        set_text(req.initPrefix(text_size(prefix)), prefix);
        req.initTarget(0);  // present and empty: a watch names no target
      },
      [](ipc::KvWatchResponse::Reader reply) { return take_text(reply.getSubscriptionId()); });
}

Task<std::vector<KvChangeEvent>> FfiKvStoreClient::kv_poll(std::string_view subscription_id) {
  co_return co_await call_and_read<ipc::KvPollWatchRequest, ipc::KvPollWatchResponse>(
      k_service, "poll",
      [&](ipc::KvPollWatchRequest::Builder req) {
        set_text(req.initSubscriptionId(text_size(subscription_id)), subscription_id);
      },
      [](ipc::KvPollWatchResponse::Reader reply) {
        const auto events = reply.getEvents();
        std::vector<KvChangeEvent> out;
        // One slot per notification, though skipped operations add none.
        out.reserve(events.size());
        // Notifications keep the host's order: put a, delete b and an operation 7 give two events,
        // Put a then Delete b.
        for (const auto note : events) {
          // The key is checked even when the notification is then passed over.
          std::string key = take_text(note.getKey(), k_utf8_key_prefix);
          switch (note.getOperation()) {
            case k_op_put:
              out.push_back({KvChangeEvent::Put{std::move(key), take_bytes(note.getValue())}});
              break;
            case k_op_delete:
              out.push_back({KvChangeEvent::Delete{std::move(key)}});
              break;
            default:
              break;  // an operation this client does not know
          }
        }
        return out;
      });
}

// Returns the host's removed flag as sent.
Task<bool> FfiKvStoreClient::kv_unwatch(std::string_view subscription_id) {
  co_return co_await call_and_read<ipc::KvUnwatchRequest, ipc::KvUnwatchResponse>(
      k_service, "unwatch",
      [&](ipc::KvUnwatchRequest::Builder req) {
        set_text(req.initSubscriptionId(text_size(subscription_id)), subscription_id);
      },
      [](ipc::KvUnwatchResponse::Reader reply) { return reply.getRemoved(); });
}

}  // namespace qor::sdk
