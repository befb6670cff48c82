/*
 * Describes a module's identity, offers and health as plain value records that compare field by
 * field. ModuleMetadata starts from the defaults "unnamed" and "0.0.0" and is usually filled
 * through ModuleMetadataBuilder, which edits one private record and hands out copies of it.
 * ModuleCapabilities lists service names as given, and ResolvedDependency ties one service name to
 * a provider and version. HealthStatus is built from its three factories and can then gain
 * details. The json_names constants supply the type names used when a JSON reading fault is
 * reported.
 */
#pragma once
// How a module describes itself, what it offers and needs, and its health.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::sdk {

// The numbers are fixed explicitly, so reordering the enumerants does not change their values.
enum class RuntimeTarget : std::uint8_t { Native = 0, Wasm = 1, Process = 2 };

// "Native", "Wasm", "Process".
std::string_view to_string(RuntimeTarget target) noexcept;

// Three independent lists kept in the order given, with no deduplication; comparison is
// order-sensitive, so the same names in another order compare unequal.
struct ModuleCapabilities {
  std::vector<std::string> provides;
  std::vector<std::string> consumes;
  std::vector<std::string> events;

  std::string debug_string() const;
  friend bool operator==(const ModuleCapabilities&, const ModuleCapabilities&) = default;
};

struct ResolvedDependency {
  std::string service_name;
  std::string provider;
  std::string version;

  ResolvedDependency() = default;
  ResolvedDependency(std::string service_name, std::string provider, std::string version)
      : service_name(std::move(service_name)), provider(std::move(provider)), version(std::move(version)) {}

  std::string debug_string() const;
  friend bool operator==(const ResolvedDependency&, const ResolvedDependency&) = default;
};

// A default record is already complete: name "unnamed", version "0.0.0", runtime Native, no health
// check and empty text and tags.
struct ModuleMetadata {
  std::string name = "unnamed";
  std::string version = "0.0.0";
  std::string description;
  std::string author;
  RuntimeTarget runtime = RuntimeTarget::Native;
  // Empty optional means no health check is named, which differs from an engaged empty string;
  // only the builder's health_check() engages it.
  std::optional<std::string> health_check;
  std::vector<std::string> tags;

  // Compact JSON, keys in the order name, version, description, author,
  // runtime, health_check, tags.
  std::string to_json() const;

  friend bool operator==(const ModuleMetadata&, const ModuleMetadata&) = default;
};

class ModuleMetadataBuilder {
 public:
  ModuleMetadataBuilder() = default;

  ModuleMetadataBuilder& name(std::string v) { m_.name = std::move(v); return *this; }
  ModuleMetadataBuilder& version(std::string v) { m_.version = std::move(v); return *this; }
  ModuleMetadataBuilder& description(std::string v) { m_.description = std::move(v); return *this; }
  ModuleMetadataBuilder& author(std::string v) { m_.author = std::move(v); return *this; }
  ModuleMetadataBuilder& runtime(RuntimeTarget v) { m_.runtime = v; return *this; }
  ModuleMetadataBuilder& health_check(std::string v) { m_.health_check = std::move(v); return *this; }
  // tag() appends one entry, while tags() replaces the whole list. For example,
  // tag("a").tags({"b"}).tag("c") leaves {"b", "c"}.
  ModuleMetadataBuilder& tag(std::string v) { m_.tags.push_back(std::move(v)); return *this; }
  ModuleMetadataBuilder& tags(std::vector<std::string> v) { m_.tags = std::move(v); return *this; }

  // Both build() and the conversion are const and return a copy, so one builder can produce
  // several records and keep being changed afterwards.
  ModuleMetadata build() const { return m_; }
  operator ModuleMetadata() const { return m_; }  // NOLINT: converting gives the same record

 private:
  ModuleMetadata m_;
};

enum class HealthState : std::uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2, Unknown = 3 };

struct HealthStatus {
  // A default-constructed status is Unknown with an empty message and no details; only the
  // factories set the other states.
  HealthState state = HealthState::Unknown;
  std::string message;
  std::map<std::string, std::string> details;

  // healthy() always carries the message "OK", while degraded() and unhealthy() take the caller's
  // text. All three start with no details.
  static HealthStatus healthy() { return {HealthState::Healthy, "OK", {}}; }
  static HealthStatus degraded(std::string message) { return {HealthState::Degraded, std::move(message), {}}; }
  static HealthStatus unhealthy(std::string message) { return {HealthState::Unhealthy, std::move(message), {}}; }

  HealthStatus with_detail(std::string key, std::string value) &&;
  HealthStatus with_detail(std::string key, std::string value) const&;

  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

// The names under which the records appear in JSON reading faults.
namespace json_names {
inline constexpr std::string_view event = "struct Event";
inline constexpr std::string_view message = "struct Message";
inline constexpr std::string_view qor_error = "struct QorError";
inline constexpr std::string_view response = "enum Response";
inline constexpr std::string_view response_forward = "struct variant Response::Forward";
inline constexpr std::string_view response_deferred = "struct variant Response::Deferred";
inline constexpr std::string_view error_code = "enum ErrorCode";
inline constexpr std::string_view message_priority = "enum MessagePriority";
inline constexpr std::string_view health_state = "enum HealthState";
inline constexpr std::string_view health_status = "struct HealthStatus";
inline constexpr std::string_view session_token = "struct SessionToken";
inline constexpr std::string_view request_context = "struct RequestContext";
inline constexpr std::string_view security_context = "struct SecurityContext";
inline constexpr std::string_view security_level = "enum SecurityLevel";
inline constexpr std::string_view runtime_target = "enum RuntimeTarget";
inline constexpr std::string_view module_metadata = "struct ModuleMetadata";
inline constexpr std::string_view module_capabilities = "struct ModuleCapabilities";
inline constexpr std::string_view resolved_dependency = "struct ResolvedDependency";
inline constexpr std::string_view module_info = "struct ModuleInfo";
// These last two name kinds of JSON identifier rather than records.
inline constexpr std::string_view variant_identifier = "variant identifier";
inline constexpr std::string_view field_identifier = "field identifier";
}  // namespace json_names

}  // namespace qor::sdk
