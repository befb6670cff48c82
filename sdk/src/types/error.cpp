/*
 * Names each ErrorCode and builds QorError values through small factories that pair a code with a
 * message. The with_details and with_context builders follow the same pattern as the request
 * context: the rvalue form edits and moves, and the const& form copies first. to_string renders
 * the code name, the message and the optional details on one line. Context entries are stored on
 * the error but are left out of that text.
 */
#include "qor/sdk/error.hpp"

namespace qor::sdk {

std::string_view to_string(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Init: return "Init";
    case ErrorCode::Configuration: return "Configuration";
    case ErrorCode::ModuleLoad: return "ModuleLoad";
    case ErrorCode::MessageHandler: return "MessageHandler";
    case ErrorCode::Security: return "Security";
    case ErrorCode::Capability: return "Capability";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::InvalidMessage: return "InvalidMessage";
    case ErrorCode::ServiceUnavailable: return "ServiceUnavailable";
    case ErrorCode::NotImplemented: return "NotImplemented";
    case ErrorCode::Internal: return "Internal";
  }
  // Reached only for a value that matches none of the listed enumerators, such as one cast from an
  // out-of-range integer.
  return "Unknown";
}

QorError::QorError(ErrorCode code, std::string message) : code(code), message(std::move(message)) {}

QorError QorError::init_failed(std::string message) { return {ErrorCode::Init, std::move(message)}; }
QorError QorError::config_error(std::string message) { return {ErrorCode::Configuration, std::move(message)}; }
QorError QorError::invalid_message(std::string message) { return {ErrorCode::InvalidMessage, std::move(message)}; }
QorError QorError::internal(std::string message) { return {ErrorCode::Internal, std::move(message)}; }
// Permission failures carry the Security code, not a separate one.
QorError QorError::permission_denied(std::string message) { return {ErrorCode::Security, std::move(message)}; }

QorError QorError::service_not_found(std::string_view service) {
  std::string message = "Service not found: ";
  message += service;
  return {ErrorCode::NotFound, std::move(message)};
}

// The message gives the limit, and the service name goes into context under the key "service". For
// example, ("store", 500) gives "Operation timed out after 500ms".
QorError QorError::timeout(std::string service, std::uint64_t timeout_ms) {
  QorError e{ErrorCode::Timeout, "Operation timed out after " + std::to_string(timeout_ms) + "ms"};
  e.context.emplace("service", std::move(service));
  return e;
}

QorError QorError::with_details(std::string d) && {
  details = std::move(d);
  return std::move(*this);
}
QorError QorError::with_details(std::string d) const& { return QorError(*this).with_details(std::move(d)); }

// insert_or_assign makes the last value win when a key is repeated.
QorError QorError::with_context(std::string key, std::string value) && {
  context.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}
QorError QorError::with_context(std::string key, std::string value) const& {
  return QorError(*this).with_context(std::move(key), std::move(value));
}

// Gives "[Name] message", plus ": details" only when details is non-empty. For example: "[Timeout]
// Operation timed out after 500ms".
std::string QorError::to_string() const {
  std::string out;
  const auto name = sdk::to_string(code);
  // The extra 5 covers '[', "] " and ": ".
  out.reserve(name.size() + message.size() + details.size() + 5);
  out += '[';
  out += name;
  out += "] ";
  out += message;
  if (!details.empty()) {
    out += ": ";
    out += details;
  }
  return out;
}

}  // namespace qor::sdk
