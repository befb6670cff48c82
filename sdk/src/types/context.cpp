/*
 * Provides millisecond clock helpers, permission matching, session tokens and request contexts.
 * Times are unsigned milliseconds since the system clock's epoch, and now_ms feeds both a token's
 * issue time and a request's default deadline. RequestContext and its with_* builders either move
 * the context (rvalue) or copy it first (const lvalue), so a request can be extended in a chain
 * without changing the original. remaining_time_at turns the stored deadline back into a bounded
 * duration.
 */
#include "qor/sdk/context.hpp"

#include <limits>

#include "qor/sdk/uuid.hpp"

namespace qor::sdk {

// Zero or negative durations give 0, so the later casts to unsigned never see a negative count.
std::uint64_t duration_to_ms(std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return 0;
  // Splits into whole seconds and leftover nanoseconds. For example, 2,500,000,000 ns gives 2 s
  // and 500,000,000 ns, which is 2000 + 500 = 2500 ms. The leftover below one millisecond is
  // truncated.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto sub_ns = (d - secs).count();
  return static_cast<std::uint64_t>(secs.count()) * 1000u + static_cast<std::uint64_t>(sub_ns) / 1'000'000u;
}

std::uint64_t now_ms() noexcept {
  return duration_to_ms(std::chrono::system_clock::now().time_since_epoch());
}

// A grant ending in '*' matches any wanted name that starts with the text before the star. For
// example, "files.*" matches "files.read", and a lone "*" matches every name. Any other grant must
// equal the wanted name exactly.
bool SecurityContext::has_permission(std::string_view wanted) const noexcept {
  for (const auto& granted : permissions) {
    if (!granted.empty() && granted.back() == '*') {
      const std::string_view prefix(granted.data(), granted.size() - 1);
      if (wanted.starts_with(prefix)) return true;
    } else if (granted == wanted) {
      return true;
    }
  }
  return false;
}

SessionToken::SessionToken(std::string instance_id, std::optional<std::chrono::nanoseconds> lifetime)
    : instance_id(std::move(instance_id)), issued_at_ms(now_ms()) {
  if (lifetime) {
    // Saturate: a lifetime that would wrap past the end of time means "far future", not "long ago".
    const std::uint64_t ms = duration_to_ms(*lifetime);
    expires_at_ms = ms > std::numeric_limits<std::uint64_t>::max() - issued_at_ms
                        ? std::numeric_limits<std::uint64_t>::max()
                        : issued_at_ms + ms;
  }
}

// Each context gets a fresh trace id and a deadline 30 seconds after construction.
RequestContext::RequestContext(std::string source_module)
    : trace_id(new_uuid_v4()), source_module(std::move(source_module)), deadline(now_ms() + 30'000) {}

// The rvalue overload changes the context in place and moves it out. The const& overload copies
// and then reuses this path, leaving the source untouched. A repeated key replaces the earlier
// value.
RequestContext RequestContext::with_header(std::string key, std::string value) && {
  headers.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}
RequestContext RequestContext::with_header(std::string key, std::string value) const& {
  return RequestContext(*this).with_header(std::move(key), std::move(value));
}
RequestContext RequestContext::with_session(SessionToken s) && {
  session = std::move(s);
  return std::move(*this);
}
RequestContext RequestContext::with_session(SessionToken s) const& {
  return RequestContext(*this).with_session(std::move(s));
}
RequestContext RequestContext::with_security(SecurityContext s) && {
  security = std::move(s);
  return std::move(*this);
}
RequestContext RequestContext::with_security(SecurityContext s) const& {
  return RequestContext(*this).with_security(std::move(s));
}

// Returns nullopt only once now is past the deadline. When now equals the deadline, the result is
// 0 ms. For example, a deadline of 1500 and a now of 1000 give 500 ms.
std::optional<std::chrono::milliseconds> RequestContext::remaining_time_at(std::uint64_t now) const noexcept {
  if (deadline < now) return std::nullopt;
  using Rep = std::chrono::milliseconds::rep;
  const std::uint64_t left = deadline - now;
  // A deadline far beyond what a duration holds saturates instead of turning negative.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  return std::chrono::milliseconds(static_cast<Rep>(left > max ? max : left));
}

}  // namespace qor::sdk
