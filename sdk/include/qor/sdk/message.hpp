#pragma once
// Bus messages, events and the outcome of handling one request.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor/sdk/bytes.hpp"
#include "qor/sdk/error.hpp"

namespace qor::sdk {

// No value 0 in memory; the module schema stores the value minus one.
enum class MessagePriority : std::uint8_t { Low = 1, Normal = 2, High = 3, Critical = 4 };

std::string_view to_string(MessagePriority priority) noexcept;

struct Message {
  std::string topic;
  Bytes payload;
  MessagePriority priority = MessagePriority::Normal;
  std::uint64_t ttl_ms = 0;  // 0: no limit
  std::string correlation_id;

  // Field by field: empty topic, payload and correlation id, priority Normal.
  Message() = default;
  // A new message: a fresh random correlation id, priority Normal, no time to live.
  Message(std::string topic, Bytes payload);

  Message with_priority(MessagePriority priority) &&;
  Message with_priority(MessagePriority priority) const&;
  Message with_correlation_id(std::string id) &&;
  Message with_correlation_id(std::string id) const&;
  // Whole milliseconds of the duration; anything under a millisecond is dropped.
  Message with_ttl(std::chrono::nanoseconds ttl) &&;
  Message with_ttl(std::chrono::nanoseconds ttl) const&;

  friend bool operator==(const Message&, const Message&) = default;
};

struct Event {
  std::string topic;
  Bytes payload;
  std::map<std::string, std::string> metadata;

  Event() = default;
  Event(std::string topic, Bytes payload);

  Event with_metadata(std::string key, std::string value) &&;
  Event with_metadata(std::string key, std::string value) const&;
  std::optional<std::string> get_metadata(std::string_view key) const;

  friend bool operator==(const Event&, const Event&) = default;
};

// Exactly one of five variants, numbered as on the wire.
struct Response {
  struct Reply {
    Message message;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  struct Error {
    QorError error;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Stream {
    std::vector<Message> messages;
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  struct Forward {
    Message message;
    std::string target;
    friend bool operator==(const Forward&, const Forward&) = default;
  };
  struct Deferred {
    std::uint64_t timeout_ms = 0;
    std::string callback_token;
    friend bool operator==(const Deferred&, const Deferred&) = default;
  };
  using Variant = std::variant<Reply, Error, Stream, Forward, Deferred>;

  Variant value;

  static Response reply(Message message) { return {Reply{std::move(message)}}; }
  static Response error(QorError error) { return {Error{std::move(error)}}; }
  static Response stream(std::vector<Message> messages) { return {Stream{std::move(messages)}}; }
  static Response forward(Message message, std::string target) {
    return {Forward{std::move(message), std::move(target)}};
  }
  static Response deferred(std::uint64_t timeout_ms, std::string callback_token) {
    return {Deferred{timeout_ms, std::move(callback_token)}};
  }

  // 0 Reply, 1 Error, 2 Stream, 3 Forward, 4 Deferred.
  std::size_t index() const noexcept { return value.index(); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&value); }

  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace qor::sdk
