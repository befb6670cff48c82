#include <algorithm>
#include <utility>

#include <qor/wire/ipc_services.capnp.h>

#include "ffi_services/service_call.hpp"
#include "qor/sdk/ffi_clients.hpp"

namespace qor::sdk {

namespace {

namespace ipc = qor::wire::ipc;
using namespace detail;

constexpr std::string_view k_service = "messagebus";


}  // namespace

Task<void> FfiMessageBusClient::send(std::string target, Message message) {
  co_return co_await call_host_ignoring_reply<ipc::MessageBusSendRequest>(
      k_service, "send", [&](ipc::MessageBusSendRequest::Builder req) {
        // The in-memory value 1 to 4, not the module schema's value minus one.
        req.setPriority(static_cast<std::uint8_t>(message.priority));
        req.setTtlMs(message.ttl_ms);
        set_text(req.initTarget(text_size(target)), target);
        set_text(req.initTopic(text_size(message.topic)), message.topic);
        req.setPayload(data_of(message.payload));
      });
}

Task<Message> FfiMessageBusClient::request(std::string target, Message message, std::uint64_t timeout_ms) {
  co_return co_await call_and_read<ipc::MessageBusRequestRequest, ipc::MessageBusResponse>(
      k_service, "request",
      [&](ipc::MessageBusRequestRequest::Builder req) {
        req.setTimeoutMs(timeout_ms);
        set_text(req.initTarget(text_size(target)), target);
        set_text(req.initTopic(text_size(message.topic)), message.topic);
        req.setPayload(data_of(message.payload));
      },
      [](ipc::MessageBusResponse::Reader reply) {
        // Built field by field, so the correlation id stays empty and the
        // priority Normal (the two-argument constructor would mint an id).
        Message out;
        out.topic = take_text(reply.getTopic(), k_utf8_topic_prefix);
        out.payload = take_bytes(reply.getPayload());
        out.ttl_ms = reply.getTtlMs();
        return out;
      });
}

}  // namespace qor::sdk
