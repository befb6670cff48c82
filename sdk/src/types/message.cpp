/*
 * Gives message priorities their string names and provides fluent builders for Message and Event.
 * Each builder has an rvalue overload that edits the object in place and moves it out. It also has
 * a const lvalue overload that copies the object and delegates to the rvalue one. Chaining on a
 * temporary therefore avoids copies, while a named object is left unchanged.
 */
#include "qor/sdk/message.hpp"

#include "qor/sdk/context.hpp"
#include "qor/sdk/uuid.hpp"

namespace qor::sdk {

std::string_view to_string(MessagePriority priority) noexcept {
  switch (priority) {
    case MessagePriority::Low: return "Low";
    case MessagePriority::Normal: return "Normal";
    case MessagePriority::High: return "High";
    case MessagePriority::Critical: return "Critical";
  }
  return "Unknown";
}

// Every new message gets a fresh random v4 UUID as its correlation id.
Message::Message(std::string topic, Bytes payload)
    : topic(std::move(topic)), payload(std::move(payload)), correlation_id(new_uuid_v4()) {}

Message Message::with_priority(MessagePriority p) && {
  priority = p;
  return std::move(*this);
}
Message Message::with_priority(MessagePriority p) const& { return Message(*this).with_priority(p); }

Message Message::with_correlation_id(std::string id) && {
  correlation_id = std::move(id);
  return std::move(*this);
}
Message Message::with_correlation_id(std::string id) const& {
  return Message(*this).with_correlation_id(std::move(id));
}

Message Message::with_ttl(std::chrono::nanoseconds ttl) && {
  // The TTL is stored in whole milliseconds through duration_to_ms.
  ttl_ms = duration_to_ms(ttl);
  return std::move(*this);
}
Message Message::with_ttl(std::chrono::nanoseconds ttl) const& { return Message(*this).with_ttl(ttl); }

Event::Event(std::string topic, Bytes payload) : topic(std::move(topic)), payload(std::move(payload)) {}

Event Event::with_metadata(std::string key, std::string value) && {
  // A repeated key replaces the earlier value.
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}
Event Event::with_metadata(std::string key, std::string value) const& {
  return Event(*this).with_metadata(std::move(key), std::move(value));
}

std::optional<std::string> Event::get_metadata(std::string_view key) const {
  // The key is turned into a std::string for the lookup, and the value is returned as a copy.
  if (auto it = metadata.find(std::string(key)); it != metadata.end()) return it->second;
  return std::nullopt;
}

}  // namespace qor::sdk
