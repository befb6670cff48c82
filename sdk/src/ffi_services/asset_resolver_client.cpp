/*
 * Reads, tests and lists asset paths through the host's "assets" service. Each method hands
 * call_and_read the service name, a method name, a lambda that writes the path into the request
 * and a lambda that turns the reply into the task's value, then co_awaits the result.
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

constexpr std::string_view k_service = "assets";


}  // namespace

// path is a view kept in the coroutine, so the text it refers to must stay alive until the task
// has built its request.
Task<Bytes> FfiAssetResolverClient::read(std::string_view path) {
  co_return co_await call_and_read<ipc::AssetReadRequest, ipc::AssetReadResponse>(
      k_service, "read", [&](ipc::AssetReadRequest::Builder req) { set_text(req.initPath(text_size(path)), path); },
      // The reply has no found flag: a missing asset reads as empty data.
      [](ipc::AssetReadResponse::Reader reply) { return take_bytes(reply.getData()); });
}

Task<bool> FfiAssetResolverClient::exists(std::string_view path) {
  co_return co_await call_and_read<ipc::AssetExistsRequest, ipc::AssetExistsResponse>(
      k_service, "exists", [&](ipc::AssetExistsRequest::Builder req) { set_text(req.initPath(text_size(path)), path); },
      [](ipc::AssetExistsResponse::Reader reply) { return reply.getExists(); });
}

Task<std::vector<std::string>> FfiAssetResolverClient::list(std::string_view directory) {
  co_return co_await call_and_read<ipc::AssetListRequest, ipc::AssetListResponse>(
      k_service, "list",
      [&](ipc::AssetListRequest::Builder req) { set_text(req.initDirectory(text_size(directory)), directory); },
      [](ipc::AssetListResponse::Reader reply) { return take_text_list(reply.getFiles()); });
}

}  // namespace qor::sdk
