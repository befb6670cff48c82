#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <capnp/any.h>
#include <capnp/message.h>
#include <qor/wire/ipc_services.capnp.h>

#include "ffi_services/service_call.hpp"
#include "qor/sdk/ffi_clients.hpp"
#include "qor/sdk/module_info.hpp"

namespace qor::sdk {

namespace {

namespace ipc = qor::wire::ipc;
using namespace detail;

constexpr std::string_view k_service = "registry";

// "find_by_tag" and "get_module" have no request record: the request is a bare
// root struct of no data and one pointer, holding the text.
std::vector<std::uint8_t> one_text_request(std::string_view text) {
  capnp::MallocMessageBuilder message(1024);
  auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 1);
  set_text(root.getPointerSection()[0].initAs<capnp::Text>(text_size(text)), text);
  return capnp_serialize(message);
}

// "list_modules" sends a root struct of no data and no pointers.
// Requests are built into a named local before the co_await that sends them:
// g++ 12 mishandles class-type temporaries inside a co_await expression.
std::vector<std::uint8_t> empty_request() {
  capnp::MallocMessageBuilder message(1024);
  message.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 0);
  return capnp_serialize(message);
}

// Reply faults from the JSON reader carry their own code; here they are ours.
QorError json_fault(const QorError& fault) {
  return QorError::internal("JSON deserialization failed: " + fault.message);
}

nlohmann::json json_texts(capnp::List<capnp::Text>::Reader list) {
  nlohmann::json array = nlohmann::json::array();
  for (auto text : list) array.push_back(take_text(text));
  return array;
}

}  // namespace

Task<std::vector<ModuleInfo>> FfiModuleRegistryClient::find_by_tag(std::string_view tag) {
  auto request = build_request(k_service, "find_by_tag", [&] { return one_text_request(tag); });
  if (!request) co_return fail(std::move(request.error()));
  auto call = call_service_async(k_service, "find_by_tag", std::move(*request));
  auto reply = co_await std::move(call);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->empty()) co_return std::vector<ModuleInfo>{};
  auto modules = module_info_list_from_json(reply->as_string_view());
  if (!modules) co_return fail(json_fault(modules.error()));
  co_return std::move(*modules);
}

Task<std::optional<ModuleInfo>> FfiModuleRegistryClient::get_module(std::string_view module_id) {
  auto request = build_request(k_service, "get_module", [&] { return one_text_request(module_id); });
  if (!request) co_return fail(std::move(request.error()));
  auto call = call_service_async(k_service, "get_module", std::move(*request));
  auto reply = co_await std::move(call);
  if (!reply) co_return fail(std::move(reply.error()));
  // Only a zero-byte reply means "no such module"; a JSON null is a fault.
  if (reply->empty()) co_return std::optional<ModuleInfo>{};
  auto module = module_info_from_json(reply->as_string_view());
  if (!module) co_return fail(json_fault(module.error()));
  co_return std::optional<ModuleInfo>(std::move(*module));
}

Task<std::vector<std::string>> FfiModuleRegistryClient::list_modules() {
  auto request = empty_request();
  auto reply = co_await call_service_async(k_service, "list_modules", std::move(request));
  if (!reply) co_return fail(std::move(reply.error()));
  // No zero-byte shortcut here: an empty reply fails in decoding.
  co_return read_reply<ipc::RegistryListModulesResponse>(
      *reply, [](ipc::RegistryListModulesResponse::Reader r) { return take_text_list(r.getModules()); });
}

Task<std::vector<std::string>> FfiModuleRegistryClient::find_providers(std::string_view pattern) {
  co_return co_await call_and_read<ipc::RegistryFindProvidersRequest, ipc::RegistryFindProvidersResponse>(
      k_service, "find_providers",
      [&](ipc::RegistryFindProvidersRequest::Builder req) { set_text(req.initPattern(text_size(pattern)), pattern); },
      [](ipc::RegistryFindProvidersResponse::Reader r) { return take_text_list(r.getProviders()); });
}

Task<std::optional<ModuleInfo>> FfiModuleRegistryClient::get_metadata(std::string_view module_id) {
  auto reply = co_await call_host<ipc::RegistryGetMetadataRequest>(
      k_service, "get_metadata",
      [&](ipc::RegistryGetMetadataRequest::Builder req) { set_text(req.initModuleId(text_size(module_id)), module_id); });
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->empty()) co_return std::optional<ModuleInfo>{};
  auto info = read_reply<ipc::RegistryGetMetadataResponse>(*reply, [](ipc::RegistryGetMetadataResponse::Reader r) {
    ModuleInfo out;  // the reply carries no capabilities: they stay empty
    out.name = take_text(r.getName());
    out.version = take_text(r.getVersion());
    out.tags = take_text_list(r.getTags());
    return out;
  });
  if (!info) co_return fail(std::move(info.error()));
  co_return std::optional<ModuleInfo>(std::move(*info));
}

Task<std::optional<nlohmann::json>> FfiModuleRegistryClient::get_capabilities(std::string_view module_id) {
  auto reply = co_await call_host<ipc::RegistryGetCapabilitiesRequest>(
      k_service, "get_capabilities", [&](ipc::RegistryGetCapabilitiesRequest::Builder req) {
        set_text(req.initModuleId(text_size(module_id)), module_id);
      });
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->empty()) co_return std::optional<nlohmann::json>{};
  auto caps = read_reply<ipc::RegistryGetCapabilitiesResponse>(
      *reply, [](ipc::RegistryGetCapabilitiesResponse::Reader r) {
        // Both lists are located before any element is read, so a broken
        // second pointer wins over a bad text inside the first list.
        const auto provides = r.getProvides();
        const auto requires_list = r.getRequires();
        // "provides" sorts before "requires", so the default (key-sorted)
        // object writes the members in that order too.
        nlohmann::json out = nlohmann::json::object();
        out["provides"] = json_texts(provides);
        out["requires"] = json_texts(requires_list);
        return out;
      });
  if (!caps) co_return fail(std::move(caps.error()));
  co_return std::optional<nlohmann::json>(std::move(*caps));
}

}  // namespace qor::sdk
