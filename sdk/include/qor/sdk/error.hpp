#pragma once
// The one error type of the SDK, the service clients and the module.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace qor::sdk {

// In-memory numbering; the wire enum swaps the last two, so conversions go by name.
enum class ErrorCode : std::uint8_t {
  Init = 0,
  Configuration = 1,
  ModuleLoad = 2,
  MessageHandler = 3,
  Security = 4,
  Capability = 5,
  Timeout = 6,
  NotFound = 7,
  InvalidMessage = 8,
  ServiceUnavailable = 9,
  NotImplemented = 10,
  Internal = 11,
};

// "Init", "Configuration", ...; "Unknown" only for a value outside the enumeration.
std::string_view to_string(ErrorCode code) noexcept;

struct QorError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  std::string details;                          // empty: there are none
  std::map<std::string, std::string> context;   // named facts; never part of the text form

  QorError() = default;
  QorError(ErrorCode code, std::string message);

  static QorError init_failed(std::string message);
  static QorError config_error(std::string message);
  static QorError invalid_message(std::string message);
  static QorError internal(std::string message);
  static QorError permission_denied(std::string message);
  static QorError service_not_found(std::string_view service);
  static QorError timeout(std::string service, std::uint64_t timeout_ms);

  // Builders take the error and hand it back changed.
  QorError with_details(std::string details) &&;
  QorError with_details(std::string details) const&;
  QorError with_context(std::string key, std::string value) &&;
  QorError with_context(std::string key, std::string value) const&;

  // "[Code] message", then ": details" when there are details.
  std::string to_string() const;

  friend bool operator==(const QorError&, const QorError&) = default;
};

template <class T>
using Result = std::expected<T, QorError>;

// Shorthand for the failure side of a Result.
inline std::unexpected<QorError> fail(QorError error) { return std::unexpected<QorError>(std::move(error)); }

}  // namespace qor::sdk
