/*
 * Publishes events and opens and closes subscriptions on the host's "eventbus" service. publish
 * and unsubscribe go through call_host_ignoring_reply, which is given only a request-filling
 * lambda, while subscribe reads the subscription id back through call_and_read.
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

constexpr std::string_view k_service = "eventbus";

// The one metadata entry that reaches the wire; matched exactly, case included.
constexpr std::string_view k_correlation_key = "correlation_id";


}  // namespace

Task<void> FfiEventBusClient::publish(Event event) {
  co_return co_await call_host_ignoring_reply<ipc::EventBusPublishRequest>(
      k_service, "publish", [&](ipc::EventBusPublishRequest::Builder req) {
        set_text(req.initTopic(text_size(event.topic)), event.topic);
        req.setPayload(data_of(event.payload));
        const auto it = event.metadata.find(std::string(k_correlation_key));
        // With no such entry an empty text is written, so a missing id and an empty one look the
        // same to the host.
        const std::string_view correlation_id = it == event.metadata.end() ? std::string_view() : it->second;
        set_text(req.initCorrelationId(text_size(correlation_id)), correlation_id);
      });
}

// The returned id is the one unsubscribe takes to end this subscription.
Task<std::string> FfiEventBusClient::subscribe(std::string pattern) {
  co_return co_await call_and_read<ipc::EventBusSubscribeRequest, ipc::EventBusSubscribeResponse>(
      k_service, "subscribe",
      [&](ipc::EventBusSubscribeRequest::Builder req) { set_text(req.initPattern(text_size(pattern)), pattern); },
      [](ipc::EventBusSubscribeResponse::Reader reply) { return take_text(reply.getSubscriptionId()); });
}

Task<void> FfiEventBusClient::unsubscribe(std::string subscription_id) {
  co_return co_await call_host_ignoring_reply<ipc::EventBusUnsubscribeRequest>(
      k_service, "unsubscribe", [&](ipc::EventBusUnsubscribeRequest::Builder req) {
        set_text(req.initSubscriptionId(text_size(subscription_id)), subscription_id);
      });
}

}  // namespace qor::sdk
