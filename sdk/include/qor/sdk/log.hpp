#pragma once
// A small structured logging facade: level, target, message, named text
// fields, source file and line. The process-wide sink is empty by default;
// the library never installs one, the embedding program or a test may.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qor/sdk/error.hpp"

namespace qor::sdk {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view to_string(LogLevel level) noexcept;

// Field values are carried in their display form.
inline std::string to_log_text(std::string_view v) { return std::string(v); }
inline std::string to_log_text(const std::string& v) { return v; }
inline std::string to_log_text(const char* v) { return v ? std::string(v) : std::string(); }
inline std::string to_log_text(bool v) { return v ? "true" : "false"; }
inline std::string to_log_text(const QorError& e) { return e.to_string(); }
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
std::string to_log_text(T v) {
  return std::to_string(v);
}

struct LogField {
  std::string name;
  std::string value;

  template <class T>
  LogField(std::string_view name, const T& value) : name(name), value(to_log_text(value)) {}
};

struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
  const char* file = "";
  std::uint32_t line = 0;

  // The value of the named field, or nullptr.
  const std::string* field(std::string_view name) const noexcept;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs (or, with an empty function, removes) the process-wide sink.
// Returns the one it replaced.
LogSink set_log_sink(LogSink sink);
bool log_enabled() noexcept;
void log_event(LogLevel level, std::string_view target, std::string_view message,
               const char* file, std::uint32_t line, std::initializer_list<LogField> fields = {});

}  // namespace qor::sdk

// QOR_LOG(qor::sdk::LogLevel::Warn, "target", "text", {"error", err}, {"key", key});
// The fields are not even built while no sink is installed.
#define QOR_LOG(level, target, message, ...)                                                  \
  do {                                                                                        \
    if (::qor::sdk::log_enabled())                                                            \
      ::qor::sdk::log_event((level), (target), (message), __FILE__, __LINE__, {__VA_ARGS__}); \
  } while (false)
#define QOR_LOG_TRACE(target, message, ...) QOR_LOG(::qor::sdk::LogLevel::Trace, target, message, __VA_ARGS__)
#define QOR_LOG_DEBUG(target, message, ...) QOR_LOG(::qor::sdk::LogLevel::Debug, target, message, __VA_ARGS__)
#define QOR_LOG_INFO(target, message, ...) QOR_LOG(::qor::sdk::LogLevel::Info, target, message, __VA_ARGS__)
#define QOR_LOG_WARN(target, message, ...) QOR_LOG(::qor::sdk::LogLevel::Warn, target, message, __VA_ARGS__)
#define QOR_LOG_ERROR(target, message, ...) QOR_LOG(::qor::sdk::LogLevel::Error, target, message, __VA_ARGS__)
