// The two buses: "messagebus", whose target "sys" stands for the platform's
// own services, and "eventbus".
#include <nlohmann/json.hpp>
#include <qor/wire/ipc_services.capnp.h>

#include "service_state.hpp"

namespace qor::host {

namespace {

namespace ipc = qor::wire::ipc;

// The only target with a receiver; every other target is refused.
constexpr std::string_view k_sys = "sys";
constexpr std::string_view k_metrics_topic = "sys.metrics";
constexpr std::string_view k_register_topic = "sys.endpoints.register";

// The payload is the text's raw bytes, with no terminating zero.
Bytes reply_message(std::string_view topic, std::string_view payload) {
  return encode<ipc::MessageBusResponse>([&](auto reply) {
    reply.setTopic(std::string(topic));
    reply.setPayload(capnp::Data::Reader(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  });
}

Outcome sys_metrics(State& s) {
  // Copied under bus_mu so a concurrent set_metrics_source cannot change the source while it runs.
  MetricsSource source;
  {
    std::lock_guard lock(s.bus_mu);
    source = s.metrics_source;
  }
  // An unset source is a refusal, not a host fault.
  if (!source) return std::unexpected(std::string("sys.metrics: this host has no metrics source"));
  // Read outside the lock: a source may take its time.
  auto text = source();
  // The source's own error text is kept, prefixed with the topic.
  if (!text) return std::unexpected("sys.metrics: " + text.error());
  return reply_message("sys.metrics.reply", *text);
}

// The document is a JSON object; "topic_pattern" is what the gateway routes
// by, so it must be there. The other two members are kept when present.
Outcome sys_register_endpoint(State& s, const Bytes& payload) {
  // With exceptions off, invalid JSON gives a discarded value instead of throwing. JSON that is
  // not an object, such as an array or a number, is refused the same way.
  const auto doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(std::string("sys.endpoints.register: the payload is not a JSON object"));
  }
  // A missing member and a non-string member are both treated as absent, so a numeric
  // "description" is stored as an empty string.
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto pattern = text_member("topic_pattern");
  if (!pattern || pattern->empty()) {
    return std::unexpected(std::string("sys.endpoints.register: \"topic_pattern\" must be a non-empty string"));
  }
  // Registrations are appended with no check for duplicates, so registering the same pattern twice
  // lists it twice.
  Endpoint endpoint{*pattern, text_member("required_capability").value_or(""),
                    text_member("description").value_or("")};
  {
    std::lock_guard lock(s.bus_mu);
    s.endpoints.push_back(std::move(endpoint));
  }
  // For example, {"registered":"orders.*"}.
  const std::string answer = nlohmann::json{{"registered", *pattern}}.dump();
  return reply_message("sys.endpoints.register.reply", answer);
}

// All three fields are read and checked for UTF-8 before the target is looked at, so a bad topic
// gives BadRequest even for an unknown target.
Outcome bus_request(State& s, capnp::MessageReader& r) {
  auto req = r.getRoot<ipc::MessageBusRequestRequest>();
  const std::string target = text_of(req.getTarget(), "target");
  const std::string topic = text_of(req.getTopic(), "topic");
  const Bytes payload = bytes_of(req.getPayload());
  if (target != k_sys) return std::unexpected("no receiver for target '" + target + "'");
  if (topic == k_metrics_topic) return sys_metrics(s);
  // The payload is parsed only for the register topic; sys.metrics ignores it.
  if (topic == k_register_topic) return sys_register_endpoint(s, payload);
  return std::unexpected("target 'sys' does not answer topic '" + topic + "'");
}

// Records the message for sent_messages; nothing is delivered to the target.
Outcome bus_send(State& s, capnp::MessageReader& r) {
  auto req = r.getRoot<ipc::MessageBusSendRequest>();
  SentMessage sent{text_of(req.getTarget(), "target"), text_of(req.getTopic(), "topic"), bytes_of(req.getPayload()),
                   req.getPriority(), req.getTtlMs()};
  std::lock_guard lock(s.bus_mu);
  s.sent.push_back(std::move(sent));
  return Bytes{};  // "send" has no reply record
}

// Records the event for published_events; it is not matched against subscriptions.
Outcome event_publish(State& s, capnp::MessageReader& r) {
  auto req = r.getRoot<ipc::EventBusPublishRequest>();
  PublishedEvent event{text_of(req.getTopic(), "topic"), bytes_of(req.getPayload()),
                       text_of(req.getCorrelationId(), "correlationId")};
  std::lock_guard lock(s.bus_mu);
  s.events.push_back(std::move(event));
  return Bytes{};
}

Outcome event_subscribe(State& s, capnp::MessageReader& r) {
  std::string pattern = text_of(r.getRoot<ipc::EventBusSubscribeRequest>().getPattern(), "pattern");
  std::string id;
  {
    std::lock_guard lock(s.bus_mu);
    // Ids count up from 1 ("event-sub-1", "event-sub-2", …) and are never reused, even after
    // unsubscribe.
    id = "event-sub-" + std::to_string(s.next_subscription++);
    s.subscriptions.emplace(id, std::move(pattern));
  }
  return encode<ipc::EventBusSubscribeResponse>([&](auto reply) { reply.setSubscriptionId(id); });
}

Outcome event_unsubscribe(State& s, capnp::MessageReader& r) {
  const std::string id = text_of(r.getRoot<ipc::EventBusUnsubscribeRequest>().getSubscriptionId(), "subscriptionId");
  std::lock_guard lock(s.bus_mu);
  // Erasing an unknown or already removed id is a refusal.
  if (s.subscriptions.erase(id) == 0) return std::unexpected("no event subscription '" + id + "'");
  return Bytes{};
}

}  // namespace

// Replaces any methods already registered under these two service names.
void add_bus_handlers(HandlerTable& t) {
  t["messagebus"] = {{"send", &bus_send}, {"request", &bus_request}};
  t["eventbus"] = {{"publish", &event_publish}, {"subscribe", &event_subscribe}, {"unsubscribe", &event_unsubscribe}};
}

}  // namespace qor::host
