#pragma once
// Conversions between the SDK's records and their Cap'n Proto wire form.
//
// Module side: reading the module context, the message and the request
// context a module is handed, and writing the response it gives back.
// Host side: writing a request context and reading a response or an error.
//
// Every reader copies what it reads (the input may be released as soon as it
// returns), stops at the first fault and reports it as an Internal QorError
// whose message names the field. Writers take a builder that belongs to the
// caller.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <capnp/blob.h>
#include <kj/exception.h>
#include <nlohmann/json.hpp>
#include <qor/wire/module.capnp.h>

#include "qor/sdk/context.hpp"
#include "qor/sdk/conversions.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/module_context.hpp"

namespace qor::sdk {

// What a Cap'n Proto getter gave: its value, or the exception it threw.
template <class T>
using WireRead = std::expected<T, kj::Exception>;

// Runs a getter and keeps its kj::Exception instead of letting it unwind.
template <class Get>
auto try_read(Get&& get) -> WireRead<std::invoke_result_t<Get>> {
  try {
    return std::forward<Get>(get)();
  } catch (const kj::Exception& e) {
    return std::unexpected(e);
  }
}

// The Cap'n Proto library does not range-check enums or union discriminants;
// this is the description we give for one outside the schema.
std::string out_of_schema_text(std::uint16_t value);

// A copy of the text, or "Failed to read {label}: {e}" when the getter failed,
// or "Invalid UTF-8 in {label}: {e}" when the bytes are not UTF-8.
[[nodiscard]] Result<std::string> read_text_to_string(const WireRead<capnp::Text::Reader>& text, std::string_view label);

// ---------------------------------------------------------------------------
// Module side.

// Reads an out-of-range priority as Normal; never fails on data fields.
[[nodiscard]] Result<Message> message_from_capnp(qor::wire::Message::Reader reader);
[[nodiscard]] Result<SessionToken> session_token_from_capnp(qor::wire::SessionToken::Reader reader);

// Leaves every client slot, the runtime handle and the dependencies empty.
// The wire configuration becomes a JSON object (see module_config_from_capnp);
// the metadata struct is checked but not kept.
[[nodiscard]] Result<ModuleContext> module_context_from_capnp(qor::wire::ModuleContext::Reader reader);

// A session discriminant outside the schema is not a failure: it writes
// "Warning: Failed to read session union type: {e}" to standard error and
// yields no session.
[[nodiscard]] Result<RequestContext> request_context_from_capnp(qor::wire::RequestContext::Reader reader);

// The wire configuration as a JSON object: text -> string, integer and float
// -> number, boolean -> true/false, list -> array, object -> object, a later
// duplicate key replacing an earlier one. A float that is NaN or infinite has
// no JSON number and becomes null, which a typed configuration reader then
// rejects like any other ill-typed value.
[[nodiscard]] Result<nlohmann::json> module_config_from_capnp(qor::wire::ModuleConfig::Reader reader);

void message_to_capnp(const Message& message, qor::wire::Message::Builder builder);
void error_to_capnp(const QorError& error, qor::wire::QorError::Builder builder);
[[nodiscard]] Result<void> response_to_capnp(const Response& response, qor::wire::Response::Builder builder);


// ---------------------------------------------------------------------------
// Host side.

void request_context_to_capnp(const RequestContext& context, qor::wire::RequestContext::Builder builder);
[[nodiscard]] Result<QorError> error_from_capnp(qor::wire::QorError::Reader reader);

// An `error` member gives Response::Error; only a fault in decoding the error
// record itself is a failure.
[[nodiscard]] Result<Response> response_from_capnp(qor::wire::Response::Reader reader);


}  // namespace qor::sdk
