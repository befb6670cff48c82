#pragma once
// Who sent a request, under which trace and deadline, with which rights.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::sdk {

// Milliseconds since the Unix epoch from the wall clock. A clock set before
// the epoch reads as 0 rather than wrapping to a time far in the future.
std::uint64_t now_ms() noexcept;

// Whole seconds times 1000 plus sub-second nanoseconds / 1,000,000; negative
// durations count as zero.
std::uint64_t duration_to_ms(std::chrono::nanoseconds d) noexcept;

enum class SecurityLevel : std::uint8_t { Public = 0, Authenticated = 1, Privileged = 2, Admin = 3 };

struct SecurityContext {
  std::string identity;  // empty: anonymous
  std::string token;     // passed through, never inspected
  std::vector<std::string> permissions;
  SecurityLevel level = SecurityLevel::Public;
  std::string source_ip;

  static SecurityContext anonymous() { return {}; }
  bool is_authenticated() const noexcept { return !identity.empty(); }
  // A granted "prefix*" matches every permission beginning with the prefix;
  // any other grant matches only itself, byte for byte.
  bool has_permission(std::string_view permission) const noexcept;

  friend bool operator==(const SecurityContext&, const SecurityContext&) = default;
};

struct SessionToken {
  std::string instance_id;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // 0: never expires

  SessionToken() = default;
  SessionToken(std::string instance_id, std::optional<std::chrono::nanoseconds> lifetime);

  bool is_expired() const noexcept { return is_expired_at(now_ms()); }
  bool is_valid() const noexcept { return !is_expired(); }
  bool is_expired_at(std::uint64_t now) const noexcept {
    return expires_at_ms != 0 && expires_at_ms < now;
  }

  friend bool operator==(const SessionToken&, const SessionToken&) = default;
};

struct RequestContext {
  std::string trace_id;
  std::string source_module;
  std::uint32_t depth = 0;
  std::uint64_t deadline = 0;  // ms since the epoch
  std::map<std::string, std::string> headers;
  SecurityContext security;
  std::optional<SessionToken> session;

  // Field by field: everything empty or zero.
  RequestContext() = default;
  // A new chain: fresh trace id, depth 0, deadline 30 s from now, anonymous.
  explicit RequestContext(std::string source_module);

  RequestContext with_header(std::string key, std::string value) &&;
  RequestContext with_header(std::string key, std::string value) const&;
  RequestContext with_session(SessionToken session) &&;
  RequestContext with_session(SessionToken session) const&;
  RequestContext with_security(SecurityContext security) &&;
  RequestContext with_security(SecurityContext security) const&;

  bool is_expired() const noexcept { return is_expired_at(now_ms()); }
  std::optional<std::chrono::milliseconds> remaining_time() const noexcept {
    return remaining_time_at(now_ms());
  }
  bool is_expired_at(std::uint64_t now) const noexcept { return deadline < now; }
  std::optional<std::chrono::milliseconds> remaining_time_at(std::uint64_t now) const noexcept;

  friend bool operator==(const RequestContext&, const RequestContext&) = default;
};

}  // namespace qor::sdk
