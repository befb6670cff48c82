// The module's side of the boundary: reading what the host sends (module
// context, message, request context) and writing the response.

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include "conversions/wire_read.hpp"
#include "conversions/wire_conversions.hpp"
#include "qor/sdk/wire.hpp"
#include "qor/sdk/utf8.hpp"

namespace qor::sdk {

namespace wire = qor::wire;
using namespace wire_read;

// Shared by every enum and union check: for 12 it yields "Enum value or union discriminant 12 was
// not present in the schema."
std::string out_of_schema_text(std::uint16_t value) {
  return "Enum value or union discriminant " + std::to_string(value) + " was not present in the schema.";
}

// A getter failure is reported before any byte is looked at; otherwise the text is checked as
// UTF-8 over its stated size and copied only when valid.
Result<std::string> read_text_to_string(const WireRead<capnp::Text::Reader>& text, std::string_view label) {
  if (!text) return fail(read_failed(label, text.error()));
  // Bounded by size(), not by the terminator, so a NUL inside the text is kept and checked like
  // any other byte.
  const std::string_view bytes(text->cStr(), text->size());
  if (auto bad = check_utf8(bytes)) {
    std::string message = "Invalid UTF-8 in ";
    message += label;
    message += ": ";
    message += bad->description();
    // Any invalid sequence rejects the whole text; no partial string is returned.
    return fail(QorError::internal(std::move(message)));
  }
  return std::string(bytes);
}

// ---------------------------------------------------------------------------
// Messages.

Result<Message> message_from_capnp(wire::Message::Reader reader) {
  // Reads topic, payload, priority, TTL and correlation id in that order. A text or payload fault
  // stops the read, while priority and TTL are plain data and cannot fail.
  Message message;
  auto topic = text([&] { return reader.getTopic(); }, "topic");
  if (!topic) return fail(std::move(topic.error()));
  message.topic = std::move(*topic);

  auto payload = try_read([&] { return reader.getPayload(); });
  if (!payload) return fail(read_failed("payload", payload.error()));
  message.payload = Bytes(std::span<const std::uint8_t>(payload->begin(), payload->size()));

  // The getter undoes the XOR with the schema default; an unknown enumerant is
  // tolerated so that a newer host's priorities still get through.
  const auto priority = static_cast<std::uint16_t>(reader.getPriority());
  // Wire enumerants 0 to 3 map to SDK values 1 to 4, so wire 2 becomes value 3. Anything above 3
  // becomes Normal instead of failing.
  message.priority = priority <= 3 ? static_cast<MessagePriority>(priority + 1) : MessagePriority::Normal;
  message.ttl_ms = reader.getTtlMs();

  auto correlation_id = text([&] { return reader.getCorrelationId(); }, "correlation_id");
  if (!correlation_id) return fail(std::move(correlation_id.error()));
  message.correlation_id = std::move(*correlation_id);
  return message;
}

void message_to_capnp(const Message& message, wire::Message::Builder builder) {
  builder.setTopic(capnp::Text::Reader(message.topic.data(), message.topic.size()));
  builder.setPayload(capnp::Data::Reader(message.payload.data(), message.payload.size()));
  // The inverse of the read side's shift by one: SDK value 3 goes out as wire 2.
  builder.setPriority(static_cast<wire::MessagePriority>(static_cast<std::uint16_t>(message.priority) - 1));
  builder.setTtlMs(message.ttl_ms);
  builder.setCorrelationId(capnp::Text::Reader(message.correlation_id.data(), message.correlation_id.size()));
}

// ---------------------------------------------------------------------------
// Errors and responses.

namespace {

// Mapped name by name, so NotImplemented and Internal land on the wire values that the host side
// swaps back by name.
wire::ErrorCode wire_error_code(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Init: return wire::ErrorCode::INIT;
    case ErrorCode::Configuration: return wire::ErrorCode::CONFIGURATION;
    case ErrorCode::ModuleLoad: return wire::ErrorCode::MODULE_LOAD;
    case ErrorCode::MessageHandler: return wire::ErrorCode::MESSAGE_HANDLER;
    case ErrorCode::Security: return wire::ErrorCode::SECURITY;
    case ErrorCode::Capability: return wire::ErrorCode::CAPABILITY;
    case ErrorCode::Timeout: return wire::ErrorCode::TIMEOUT;
    case ErrorCode::NotFound: return wire::ErrorCode::NOT_FOUND;
    case ErrorCode::InvalidMessage: return wire::ErrorCode::INVALID_MESSAGE;
    case ErrorCode::ServiceUnavailable: return wire::ErrorCode::SERVICE_UNAVAILABLE;
    case ErrorCode::NotImplemented: return wire::ErrorCode::NOT_IMPLEMENTED;
    case ErrorCode::Internal: return wire::ErrorCode::INTERNAL;
  }
  // Reached only for a value that is none of the named enumerators.
  return wire::ErrorCode::INTERNAL;
}

capnp::Text::Reader as_text(const std::string& s) { return {s.data(), s.size()}; }

}  // namespace

void error_to_capnp(const QorError& error, wire::QorError::Builder builder) {
  builder.setCode(wire_error_code(error.code));
  builder.setMessage(as_text(error.message));
  // Written even when empty, so a reader sees a text rather than a null pointer.
  builder.setDetails(as_text(error.details));
  // Entries are written in the map's own iteration order, filled by a running index into a list
  // sized once.
  auto context = builder.initContext(static_cast<capnp::uint>(error.context.size()));
  capnp::uint i = 0;
  for (const auto& [key, value] : error.context) {
    context[i].setKey(as_text(key));
    context[i].setValue(as_text(value));
    ++i;
  }
}

// Writer has an overload for each alternative of response.value, so std::visit initialises exactly
// the matching union member. Nothing here reports a failure itself; a Cap'n Proto limit throws,
// and serialize_response catches it.
Result<void> response_to_capnp(const Response& response, wire::Response::Builder builder) {
  struct Writer {
    wire::Response::Builder out;
    void operator()(const Response::Reply& reply) { message_to_capnp(reply.message, out.initReply()); }
    void operator()(const Response::Error& error) { error_to_capnp(error.error, out.initError()); }
    void operator()(const Response::Stream& stream) {
      auto list = out.initStream(static_cast<capnp::uint>(stream.messages.size()));
      // Each message is written straight into its list slot, in the order of stream.messages.
      for (capnp::uint i = 0; i < list.size(); ++i) message_to_capnp(stream.messages[i], list[i]);
    }
    void operator()(const Response::Forward& forward) {
      auto wire_forward = out.initForward();
      message_to_capnp(forward.message, wire_forward.initMessage());
      wire_forward.setTarget(as_text(forward.target));
    }
    void operator()(const Response::Deferred& deferred) {
      auto wire_deferred = out.initDeferred();
      wire_deferred.setCallbackToken(as_text(deferred.callback_token));
      wire_deferred.setTimeoutMs(deferred.timeout_ms);
    }
  };
  std::visit(Writer{builder}, response.value);
  return {};
}

// Encodes the response as a packed message in a buffer trimmed to fit. It gives an Internal error
// when building throws or when the message is too large for the host's reader.
Result<PackedBytes> serialize_response(const Response& response) {
  // Building can throw too (a text or payload past Cap'n Proto's size limits),
  // so the whole encoding sits under one handler.
  try {
    // The first segment holds 1024 words; larger responses add segments as they grow.
    capnp::MallocMessageBuilder message(1024);
    auto filled = response_to_capnp(response, message.initRoot<wire::Response>());
    if (!filled) return fail(std::move(filled.error()));
    // The host's reader stops after k_traversal_limit_words; reading every
    // object once visits at most the words the segments hold.
    const std::size_t words = message.sizeInWords();
    // Refused here rather than sent, since the host would fail to read it. A message of the limit
    // plus one word fails, with both numbers in the text.
    if (words > k_traversal_limit_words) {
      return fail(QorError::internal("Response of " + std::to_string(words) +
                                     " words is larger than the host can read (" +
                                     std::to_string(k_traversal_limit_words) + " words)"));
    }
    // Packing turns a word into at most ten bytes (tag, eight bytes, and the
    // count of a run that follows), so the whole message fits this bound.
    // Pack once into it, then give back the unused tail: a large block is
    // shrunk in place and its untouched pages were never backed.
    const std::size_t bound = capnp::computeSerializedSizeInWords(message) * 10;
    // Allocated with malloc so the same block can be shrunk with realloc once the packed size is
    // known.
    auto* raw = static_cast<std::uint8_t*>(std::malloc(bound));
    // Thrown, not returned: std::bad_alloc is not a kj::Exception, so it passes the handler below
    // and reaches the caller.
    if (raw == nullptr) throw std::bad_alloc();
    PackedBytes owner(raw, bound);  // freed should packing throw
    kj::ArrayOutputStream out(kj::arrayPtr(raw, bound));
    capnp::writePackedMessage(out, message);
    // The number of bytes packing actually wrote, which is at most bound.
    const std::size_t size = out.getArray().size();
    // Ownership is dropped before realloc, which may move or free the block; from here the raw
    // pointer is the only owner.
    owner.release();
    // If the shrink fails, the original block is kept; it is still valid and at least size bytes
    // long, so the result is correct either way.
    if (auto* trimmed = static_cast<std::uint8_t*>(std::realloc(raw, size))) raw = trimmed;
    return PackedBytes(raw, size);
  } catch (const kj::Exception& e) {
    return fail(QorError::internal("Failed to serialize response: " + capnp_error_text(e)));
  }
}

// Gives the largest payload whose reply, with this topic and correlation id, stays within the
// host's traversal limit: the words left after a fixed overhead, times eight bytes.
std::size_t max_reply_payload_bytes(std::string_view topic, std::string_view correlation_id) noexcept {
  // A text takes its bytes plus a NUL, rounded up to whole words: a 10-byte topic takes (10 + 1 +
  // 7) / 8 = 2 words, and an empty one takes 1 word.
  const auto text_words = [](std::size_t bytes) -> std::uint64_t { return (std::uint64_t{bytes} + 1 + 7) / 8; };
  using ResponseSize = wire::Response::_capnpPrivate;
  using MessageSize = wire::Message::_capnpPrivate;
  // The root pointer, the two structs, the two texts, and room for the
  // landing pads of far pointers when an object opens a new segment.
  const std::uint64_t overhead = 1 + ResponseSize::dataWordSize + ResponseSize::pointerCount +
                                 MessageSize::dataWordSize + MessageSize::pointerCount + text_words(topic.size()) +
                                 text_words(correlation_id.size()) + 16;
  // A topic or correlation id long enough to use up the limit on its own leaves no room, and the
  // answer is 0 instead of an unsigned wrap.
  if (overhead >= k_traversal_limit_words) return 0;
  // Each remaining word carries eight payload bytes.
  return static_cast<std::size_t>((k_traversal_limit_words - overhead) * 8);
}

// ---------------------------------------------------------------------------
// Module context.

namespace {

// Declared ahead because config_value and config_object call each other for nested lists and
// objects.
Result<nlohmann::json> config_object(capnp::List<wire::ConfigEntry>::Reader entries);

// Converts one value by its union member. Nested lists and objects recurse, and their depth is
// bounded only by the reader's own limits, which throw and are caught by try_read.
Result<nlohmann::json> config_value(wire::ConfigValue::Reader value) {
  const auto which = static_cast<std::uint16_t>(value.which());
  switch (which) {
    case wire::ConfigValue::TEXT: {
      auto s = text([&] { return value.getText(); }, "config.text");
      if (!s) return fail(std::move(s.error()));
      return nlohmann::json(std::move(*s));
    }
    case wire::ConfigValue::INTEGER:
      return nlohmann::json(value.getInteger());
    case wire::ConfigValue::BOOLEAN:
      return nlohmann::json(value.getBoolean());
    case wire::ConfigValue::FLOAT: {
      // JSON has no NaN or infinity; null keeps the key visible but unusable.
      const double f = value.getFloat();
      return std::isfinite(f) ? nlohmann::json(f) : nlohmann::json(nullptr);
    }
    case wire::ConfigValue::LIST: {
      auto list = try_read([&] { return value.getList(); });
      if (!list) return fail(read_failed("config value", list.error()));
      auto array = nlohmann::json::array();
      for (capnp::uint i = 0; i < list->size(); ++i) {
        auto item = try_read([&] { return (*list)[i]; });
        if (!item) return fail(read_failed("config value", item.error()));
        auto converted = config_value(*item);
        // The failed Result already has the right type and message, so it is passed up as it is.
        if (!converted) return converted;
        array.push_back(std::move(*converted));
      }
      return array;
    }
    case wire::ConfigValue::OBJECT: {
      auto entries = try_read([&] { return value.getObject(); });
      if (!entries) return fail(read_failed("config value", entries.error()));
      return config_object(*entries);
    }
  }
  // An unknown member fails; discriminant 9, for example, gives "Failed to read config value: Enum
  // value or union discriminant 9 was not present in the schema."
  return fail(read_failed("config value", out_of_schema_text(which)));
}

// Entries are read in wire order. Assigning by key means a later duplicate replaces an earlier
// one: two entries keyed a keep the second value.
Result<nlohmann::json> config_object(capnp::List<wire::ConfigEntry>::Reader entries) {
  auto object = nlohmann::json::object();
  for (capnp::uint i = 0; i < entries.size(); ++i) {
    auto entry = try_read([&] { return entries[i]; });
    if (!entry) return fail(read_failed("config value", entry.error()));
    auto key = text([&] { return entry->getKey(); }, "config.key");
    if (!key) return fail(std::move(key.error()));
    auto value = try_read([&] { return entry->getValue(); });
    if (!value) return fail(read_failed("config value", value.error()));
    auto converted = config_value(*value);
    if (!converted) return converted;
    object[std::move(*key)] = std::move(*converted);
  }
  return object;
}

// Reads provides, consumes and events in that order; a fault in one list stops the read before the
// next.
Result<ModuleCapabilities> capabilities_from_capnp(wire::ModuleCapabilities::Reader reader) {
  ModuleCapabilities caps;
  auto provides = text_list([&] { return reader.getProvides(); }, "provides", "provide");
  if (!provides) return fail(std::move(provides.error()));
  caps.provides = std::move(*provides);
  auto consumes = text_list([&] { return reader.getConsumes(); }, "consumes", "consume");
  if (!consumes) return fail(std::move(consumes.error()));
  caps.consumes = std::move(*consumes);
  auto events = text_list([&] { return reader.getEvents(); }, "events", "event");
  if (!events) return fail(std::move(events.error()));
  caps.events = std::move(*events);
  return caps;
}

Result<ModuleMetadata> metadata_from_capnp(wire::ModuleMetadata::Reader reader) {
  ModuleMetadata metadata;
  using Reader = wire::ModuleMetadata::Reader;
  // Pairs each destination string with its getter and its label, so the four texts share one read
  // loop.
  struct TextField {
    std::string* field;
    capnp::Text::Reader (Reader::*get)() const;
    std::string_view label;
  };
  const TextField texts[] = {{&metadata.name, &Reader::getName, "name"},
                             {&metadata.version, &Reader::getVersion, "version"},
                             {&metadata.description, &Reader::getDescription, "description"},
                             {&metadata.author, &Reader::getAuthor, "author"}};
  // Read in table order; the first failing text ends the read, and its label names it in the
  // error.
  for (const auto& t : texts) {
    auto value = text([&] { return (reader.*t.get)(); }, t.label);
    if (!value) return fail(std::move(value.error()));
    *t.field = std::move(*value);
  }

  const auto runtime = static_cast<std::uint16_t>(reader.getRuntime());
  // Only 0 to 2 are known runtimes; 3, for example, fails with the out-of-schema text instead of
  // being cast.
  if (runtime > 2) return fail(read_failed("runtime", out_of_schema_text(runtime)));
  metadata.runtime = static_cast<RuntimeTarget>(runtime);

  auto health_check = text([&] { return reader.getHealthCheck(); }, "health_check");
  if (!health_check) return fail(std::move(health_check.error()));
  // An empty text leaves the optional unset, so an empty and an absent health check read the same.
  if (!health_check->empty()) metadata.health_check = std::move(*health_check);

  auto tags = text_list([&] { return reader.getTags(); }, "tags", "tag");
  if (!tags) return fail(std::move(tags.error()));
  metadata.tags = std::move(*tags);
  return metadata;
}

}  // namespace

// The configuration's values list becomes the top-level JSON object; each entry is converted by
// config_object.
Result<nlohmann::json> module_config_from_capnp(wire::ModuleConfig::Reader reader) {
  auto values = try_read([&] { return reader.getValues(); });
  if (!values) return fail(read_failed("config", values.error()));
  return config_object(*values);
}

// Reads id, config, capabilities and metadata in that order and stops at the first fault.
Result<ModuleContext> module_context_from_capnp(wire::ModuleContext::Reader reader) {
  ModuleContext context;
  auto id = text([&] { return reader.getId(); }, "module.id");
  if (!id) return fail(std::move(id.error()));
  context.id = std::move(*id);

  // A null config reads as a struct of defaults, that is, no entries: {}.
  auto config = try_read([&] { return reader.getConfig(); });
  if (!config) return fail(read_failed("config", config.error()));
  auto json = module_config_from_capnp(*config);
  if (!json) return fail(std::move(json.error()));
  context.config = std::move(*json);

  auto capabilities = try_read([&] { return reader.getCapabilities(); });
  if (!capabilities) return fail(read_failed("capabilities", capabilities.error()));
  auto caps = capabilities_from_capnp(*capabilities);
  if (!caps) return fail(std::move(caps.error()));
  context.capabilities = std::move(*caps);

  // The context has no place for the metadata; decoding it only makes sure a
  // malformed one is refused.
  auto metadata = try_read([&] { return reader.getMetadata(); });
  if (!metadata) return fail(read_failed("metadata", metadata.error()));
  // The decoded metadata is dropped as soon as it is known to be well formed.
  if (auto decoded = metadata_from_capnp(*metadata); !decoded) return fail(std::move(decoded.error()));

  // `services` is a placeholder on the wire; the real clients come from the
  // host's service table.
  return context;
}

// ---------------------------------------------------------------------------
// Request context.

Result<SessionToken> session_token_from_capnp(wire::SessionToken::Reader reader) {
  // Only the instance id can fail; the two timestamps are plain data and are taken as they are.
  SessionToken session;
  auto instance_id = text([&] { return reader.getInstanceId(); }, "instance_id");
  if (!instance_id) return fail(std::move(instance_id.error()));
  session.instance_id = std::move(*instance_id);
  session.issued_at_ms = reader.getIssuedAtMs();
  session.expires_at_ms = reader.getExpiresAtMs();
  return session;
}

namespace {

// Reads identity, token, level, source IP and permissions in that order and stops at the first
// fault.
Result<SecurityContext> security_from_capnp(wire::SecurityContext::Reader reader) {
  SecurityContext security;
  auto identity = text([&] { return reader.getIdentity(); }, "identity");
  if (!identity) return fail(std::move(identity.error()));
  security.identity = std::move(*identity);

  auto token = text([&] { return reader.getToken(); }, "token");
  if (!token) return fail(std::move(token.error()));
  security.token = std::move(*token);

  const auto level = static_cast<std::uint16_t>(reader.getLevel());
  // Levels above 3 are outside the schema and fail the whole context, unlike an unknown session
  // kind further on.
  if (level > 3) return fail(read_failed("security level", out_of_schema_text(level)));
  security.level = static_cast<SecurityLevel>(level);

  auto source_ip = text([&] { return reader.getSourceIp(); }, "source_ip");
  if (!source_ip) return fail(std::move(source_ip.error()));
  security.source_ip = std::move(*source_ip);

  auto permissions = text_list([&] { return reader.getPermissions(); }, "permissions", "permission");
  if (!permissions) return fail(std::move(permissions.error()));
  security.permissions = std::move(*permissions);
  return security;
}

// One write, so the line is not split by other threads writing to stderr.
void warn_on_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushed at once, so the warning is not left waiting in a buffer.
  std::fflush(stderr);
}

}  // namespace

// Reads the fields in wire order and fails at the first bad text, header or security field. The
// session union is read last, and it is the only part whose unknown value is tolerated.
Result<RequestContext> request_context_from_capnp(wire::RequestContext::Reader reader) {
  RequestContext context;
  auto trace_id = text([&] { return reader.getTraceId(); }, "trace_id");
  if (!trace_id) return fail(std::move(trace_id.error()));
  context.trace_id = std::move(*trace_id);

  auto source_module = text([&] { return reader.getSourceModule(); }, "source_module");
  if (!source_module) return fail(std::move(source_module.error()));
  context.source_module = std::move(*source_module);

  // Depth and deadline are plain data and are copied without checks.
  context.depth = reader.getDepth();
  context.deadline = reader.getDeadline();

  auto headers = header_map([&] { return reader.getHeaders(); }, "headers", "header.key", "header.value");
  if (!headers) return fail(std::move(headers.error()));
  context.headers = std::move(*headers);

  auto security = try_read([&] { return reader.getSecurity(); });
  if (!security) return fail(read_failed("security", security.error()));
  auto decoded_security = security_from_capnp(*security);
  if (!decoded_security) return fail(std::move(decoded_security.error()));
  context.security = std::move(*decoded_security);

  // Compared as a plain number, so an out-of-schema discriminant reaches the default branch.
  const auto which = static_cast<std::uint16_t>(reader.which());
  switch (which) {
    case wire::RequestContext::NO_SESSION:
      // With no session on the wire, context.session stays empty.
      break;
    case wire::RequestContext::SESSION: {
      auto session = try_read([&] { return reader.getSession(); });
      if (!session) return fail(read_failed("session", session.error()));
      auto token = session_token_from_capnp(*session);
      if (!token) return fail(std::move(token.error()));
      context.session = std::move(*token);
      break;
    }
    default:
      // A session kind this SDK does not know: carry on without a session
      // rather than refuse the request.
      warn_on_stderr("Warning: Failed to read session union type: " + out_of_schema_text(which) + "\n");
      break;
  }
  return context;
}

}  // namespace qor::sdk
