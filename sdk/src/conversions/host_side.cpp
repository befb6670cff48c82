// The host's side of the boundary: writing the request context of a handle
// input and reading the response (or error) a module gives back.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <capnp/serialize-packed.h>
#include <kj/io.h>

#include "conversions/wire_read.hpp"
#include "conversions/wire_conversions.hpp"
#include "qor/sdk/wire.hpp"

namespace qor::sdk {

namespace wire = qor::wire;
using namespace wire_read;

namespace {

// Wraps the string's bytes without copying them; the view is only valid while the string lives, so
// each use below hands it straight to a setter.
capnp::Text::Reader as_text(const std::string& s) { return {s.data(), s.size()}; }

// By name: the wire swaps Internal and NotImplemented.
ErrorCode error_code_from_wire(std::uint16_t code) noexcept {
  // Codes 10 and 11 are exchanged by name, and every other code is cast unchanged, so SDK codes 0
  // to 9 must share the wire's numbering. For example, wire 10 gives ErrorCode::Internal. Callers
  // reject codes above 11 before calling this.
  switch (code) {
    case 10: return ErrorCode::Internal;
    case 11: return ErrorCode::NotImplemented;
    default: return static_cast<ErrorCode>(code);
  }
}

}  // namespace

// Writes every field into a builder the caller owns and returns nothing. The session goes in as
// exactly one of its two union members.
void request_context_to_capnp(const RequestContext& context, wire::RequestContext::Builder builder) {
  builder.setTraceId(as_text(context.trace_id));
  builder.setSourceModule(as_text(context.source_module));
  builder.setDepth(context.depth);
  builder.setDeadline(context.deadline);

  // The list is sized once from the map and filled by a running index, since the map gives no
  // positions of its own.
  auto headers = builder.initHeaders(static_cast<capnp::uint>(context.headers.size()));
  capnp::uint i = 0;
  for (const auto& [key, value] : context.headers) {
    headers[i].setKey(as_text(key));
    headers[i].setValue(as_text(value));
    ++i;
  }

  const SecurityContext& security = context.security;
  auto wire_security = builder.initSecurity();
  wire_security.setIdentity(as_text(security.identity));
  wire_security.setToken(as_text(security.token));
  // Cast by number: the module side reads the level back the same way and refuses anything above
  // 3.
  wire_security.setLevel(static_cast<wire::SecurityLevel>(security.level));
  wire_security.setSourceIp(as_text(security.source_ip));
  auto permissions = wire_security.initPermissions(static_cast<capnp::uint>(security.permissions.size()));
  for (capnp::uint p = 0; p < permissions.size(); ++p) permissions.set(p, as_text(security.permissions[p]));

  // Exactly one union member is set, so the module side's which() sees SESSION or NO_SESSION for
  // any context written here.
  if (context.session) {
    auto session = builder.initSession();
    session.setInstanceId(as_text(context.session->instance_id));
    session.setIssuedAtMs(context.session->issued_at_ms);
    session.setExpiresAtMs(context.session->expires_at_ms);
  } else {
    builder.setNoSession();
  }
}

// Reads code, message, details and context in that order and stops at the first fault; the record
// is returned only when all four succeed.
Result<QorError> error_from_capnp(wire::QorError::Reader reader) {
  QorError error;
  const auto code = static_cast<std::uint16_t>(reader.getCode());
  // Checked before mapping, since the cast accepts any number: wire 12 fails with "Failed to read
  // error code: Enum value or union discriminant 12 was not present in the schema."
  if (code > 11) return fail(read_failed("error code", out_of_schema_text(code)));
  error.code = error_code_from_wire(code);

  auto message = text([&] { return reader.getMessage(); }, "error.message");
  if (!message) return fail(std::move(message.error()));
  error.message = std::move(*message);

  auto details = text([&] { return reader.getDetails(); }, "error.details");
  if (!details) return fail(std::move(details.error()));
  error.details = std::move(*details);

  auto context = header_map([&] { return reader.getContext(); }, "error context", "context.key", "context.value");
  if (!context) return fail(std::move(context.error()));
  error.context = std::move(*context);
  return error;
}

Result<Response> response_from_capnp(wire::Response::Reader reader) {
  // Compared as a plain number, so a discriminant that no case names falls out of the switch to
  // the failure at the end.
  const auto which = static_cast<std::uint16_t>(reader.which());
  switch (which) {
    case wire::Response::REPLY: {
      auto reply = try_read([&] { return reader.getReply(); });
      if (!reply) return fail(read_failed("reply", reply.error()));
      auto message = message_from_capnp(*reply);
      if (!message) return fail(std::move(message.error()));
      return Response::reply(std::move(*message));
    }
    case wire::Response::ERROR: {
      auto wire_error = try_read([&] { return reader.getError(); });
      if (!wire_error) return fail(read_failed("error", wire_error.error()));
      auto error = error_from_capnp(*wire_error);
      if (!error) return fail(std::move(error.error()));
      // A well-formed error record is a successful read that holds Response::error; only a fault
      // inside the record itself fails.
      return Response::error(std::move(*error));
    }
    case wire::Response::STREAM: {
      auto list = try_read([&] { return reader.getStream(); });
      if (!list) return fail(read_failed("stream", list.error()));
      std::vector<Message> messages;
      messages.reserve(list->size());
      for (capnp::uint i = 0; i < list->size(); ++i) {
        // Taking an element goes through try_read as well, since it can throw on its own.
        auto item = try_read([&] { return (*list)[i]; });
        if (!item) return fail(read_failed("stream", item.error()));
        auto message = message_from_capnp(*item);
        if (!message) return fail(std::move(message.error()));
        messages.push_back(std::move(*message));
      }
      return Response::stream(std::move(messages));
    }
    case wire::Response::FORWARD: {
      auto forward = try_read([&] { return reader.getForward(); });
      if (!forward) return fail(read_failed("forward", forward.error()));
      auto wire_message = try_read([&] { return forward->getMessage(); });
      if (!wire_message) return fail(read_failed("forward message", wire_message.error()));
      // The target before the message's own fields: a bad target is reported
      // even when the message is bad too.
      auto target = text([&] { return forward->getTarget(); }, "forward.target");
      if (!target) return fail(std::move(target.error()));
      auto message = message_from_capnp(*wire_message);
      if (!message) return fail(std::move(message.error()));
      return Response::forward(std::move(*message), std::move(*target));
    }
    case wire::Response::DEFERRED: {
      auto deferred = try_read([&] { return reader.getDeferred(); });
      if (!deferred) return fail(read_failed("deferred", deferred.error()));
      auto token = text([&] { return deferred->getCallbackToken(); }, "callback_token");
      if (!token) return fail(std::move(token.error()));
      // The timeout is plain data and cannot fail, so only the token needs checking.
      return Response::deferred(deferred->getTimeoutMs(), std::move(*token));
    }
  }
  // Reached only for a discriminant no case names; 7, for example, gives "Failed to read response
  // type: Enum value or union discriminant 7 was not present in the schema."
  return fail(read_failed("response type", out_of_schema_text(which)));
}

// Parses packed bytes into a Response. Decoding faults come back as the Result from
// response_from_capnp; a kj::Exception thrown while parsing or while the reader ends becomes an
// Internal error prefixed "Failed to deserialize response: ".
Result<Response> deserialize_response(std::span<const std::uint8_t> bytes) {
  // Holds the result until the reader is gone; it is set whenever the try completes, since both
  // branches below fill it.
  std::optional<Result<Response>> out;
  // The reader lives directly in this frame, never in a std::optional or the
  // like: its destructor may throw (it skips segments that were never read),
  // and a noexcept wrapper would turn that into std::terminate. It ends inside
  // the try, before the record leaves this function.
  try {
    check_segment_count_packed(bytes);
    // The stream reads the caller's span directly, so the bytes must stay valid until this
    // function returns.
    kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(bytes.data(), bytes.size()));
    capnp::PackedMessageReader reader(stream, reader_options());
    // Segments after the first are read lazily; pull them all now so that a
    // short input fails here and not halfway through a field.
    for (capnp::uint id = 0; reader.getSegment(id) != nullptr; ++id) {
    }
    auto root = try_read([&] { return reader.getRoot<wire::Response>(); });
    if (root) {
      out.emplace(response_from_capnp(*root));
    } else {
      // A root that cannot be taken is reported as an Internal error with its own prefix, not as a
      // read failure naming a field.
      out.emplace(fail(QorError::internal("Failed to get response root: " + capnp_error_text(root.error()))));
    }
  } catch (const kj::Exception& e) {
    return fail(QorError::internal("Failed to deserialize response: " + capnp_error_text(e)));
  }
  return std::move(*out);
}

}  // namespace qor::sdk
