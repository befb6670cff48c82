/*
 * Stores, fetches, deletes, tests and lists blobs by key through the host's "blobstore" service.
 * Each method passes call_and_read the service name, a method name, a lambda that fills the
 * request and a lambda that reads one reply field into the task's result.
 */
#include <algorithm>
#include <utility>

#include <qor/wire/ipc_services.capnp.h>

#include "ffi_services/service_call.hpp"
#include "qor/sdk/ffi_clients.hpp"

namespace qor::sdk {

namespace {

namespace ipc = qor::wire::ipc;
using namespace detail;

constexpr std::string_view k_service = "blobstore";


}  // namespace

// Sends the key and the whole data buffer; the result is the checksum text the host sends back,
// which this code does not check.
Task<std::string> FfiBlobStoreClient::put(std::string_view key, Bytes data) {
  co_return co_await call_and_read<ipc::BlobStorePutRequest, ipc::BlobStorePutResponse>(
      k_service, "put",
      [&](ipc::BlobStorePutRequest::Builder req) {
        set_text(req.initKey(text_size(key)), key);
        req.setData(data_of(data));
      },
      [](ipc::BlobStorePutResponse::Reader reply) { return take_text(reply.getChecksum()); });
}

Task<std::optional<Bytes>> FfiBlobStoreClient::get(std::string_view key) {
  co_return co_await call_and_read<ipc::BlobStoreGetRequest, ipc::BlobStoreGetResponse>(
      k_service, "get", [&](ipc::BlobStoreGetRequest::Builder req) { set_text(req.initKey(text_size(key)), key); },
      [](ipc::BlobStoreGetResponse::Reader reply) -> std::optional<Bytes> {
        // A found blob with no data is an empty blob, not a missing one.
        if (!reply.getFound()) return std::nullopt;
        return take_bytes(reply.getData());
      });
}

// The member del maps to the wire method "delete", and the result is the host's deleted flag as
// sent.
Task<bool> FfiBlobStoreClient::del(std::string_view key) {
  co_return co_await call_and_read<ipc::BlobStoreDeleteRequest, ipc::BlobStoreDeleteResponse>(
      k_service, "delete", [&](ipc::BlobStoreDeleteRequest::Builder req) { set_text(req.initKey(text_size(key)), key); },
      [](ipc::BlobStoreDeleteResponse::Reader reply) { return reply.getDeleted(); });
}

Task<bool> FfiBlobStoreClient::exists(std::string_view key) {
  co_return co_await call_and_read<ipc::BlobStoreExistsRequest, ipc::BlobStoreExistsResponse>(
      k_service, "exists", [&](ipc::BlobStoreExistsRequest::Builder req) { set_text(req.initKey(text_size(key)), key); },
      [](ipc::BlobStoreExistsResponse::Reader reply) { return reply.getExists(); });
}

// The wire method "list_keys" takes a prefix and returns the host's key list, converted by
// take_text_list.
Task<std::vector<std::string>> FfiBlobStoreClient::list_keys(std::string_view prefix) {
  co_return co_await call_and_read<ipc::BlobStoreListRequest, ipc::BlobStoreListResponse>(
      k_service, "list_keys",
      [&](ipc::BlobStoreListRequest::Builder req) { set_text(req.initPrefix(text_size(prefix)), prefix); },
      [](ipc::BlobStoreListResponse::Reader reply) { return take_text_list(reply.getKeys()); });
}

}  // namespace qor::sdk
