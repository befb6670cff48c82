// Request, security and session contexts.
#include <gtest/gtest.h>

#include "qor/sdk/context.hpp"

using namespace qor::sdk;
using namespace std::chrono_literals;

// A new context gets a deadline 30 seconds after creation, bounded by clock reads taken before and
// after it. It starts with depth zero, no headers, no session and anonymous security. Its trace id
// has 36 characters and differs between contexts.
TEST(RequestContextRecord, NewContextDefaults) {
  const std::uint64_t before = now_ms();
  const RequestContext c("mod");
  const std::uint64_t after = now_ms();
  EXPECT_GE(c.deadline, before + 30'000);
  EXPECT_LE(c.deadline, after + 30'000);
  EXPECT_EQ(c.depth, 0u);
  EXPECT_EQ(c.source_module, "mod");
  EXPECT_TRUE(c.headers.empty());
  EXPECT_FALSE(c.session);
  EXPECT_EQ(c.security, SecurityContext::anonymous());
  EXPECT_EQ(c.trace_id.size(), 36u);
  EXPECT_NE(c.trace_id, RequestContext("mod").trace_id);
}

// At the deadline itself the context is not yet expired and has zero time left. One millisecond
// later, remaining_time_at yields nullopt. At 999990 there are 10 ms left.
TEST(RequestContextRecord, DeadlineBoundary) {
  RequestContext c;
  c.deadline = 1'000'000;
  EXPECT_FALSE(c.is_expired_at(1'000'000));
  EXPECT_EQ(c.remaining_time_at(1'000'000), 0ms);
  EXPECT_TRUE(c.is_expired_at(1'000'001));
  EXPECT_EQ(c.remaining_time_at(1'000'001), std::nullopt);
  EXPECT_EQ(c.remaining_time_at(999'990), 10ms);
  // A deadline beyond what a duration can hold saturates, never turns negative.
  c.deadline = UINT64_MAX;
  ASSERT_TRUE(c.remaining_time_at(0));
  EXPECT_GT(c.remaining_time_at(0)->count(), 0);
}

// Repeated with_header calls on one key and repeated with_session calls keep only the last value.
TEST(RequestContextRecord, BuildersReplace) {
  SessionToken s1("one", std::nullopt), s2("two", std::nullopt);
  SecurityContext sec;
  sec.identity = "alice";
  const RequestContext c =
      RequestContext("m").with_header("k", "1").with_header("k", "2").with_session(s1).with_session(s2).with_security(sec);
  EXPECT_EQ(c.headers.size(), 1u);
  EXPECT_EQ(c.headers.at("k"), "2");
  EXPECT_EQ(c.session->instance_id, "two");
  EXPECT_EQ(c.security.identity, "alice");
}

// Grant lists are checked against wanted permissions. A trailing ".*" matches by prefix and a lone
// "*" matches everything. Every other grant, including one with an inner asterisk, matches only
// exactly.
TEST(SecurityContextRecord, PermissionMatching) {
  struct Case {
    std::vector<std::string> granted;
    std::string wanted;
    bool expected;
  };
  const Case cases[] = {
      {{"metrics.*"}, "metrics.read", true},
      {{"metrics.*"}, "metrics.", true},       // the prefix alone
      {{"metrics.*"}, "metrics", false},       // shorter than the prefix
      {{"metrics.*"}, "Metrics.read", false},  // case-sensitive
      {{"*"}, "anything", true},
      {{"*"}, "", true},
      {{"a*b"}, "a*b", true},  // an inner asterisk is literal
      {{"a*b"}, "axb", false},
      {{""}, "", true},
      {{""}, "x", false},
      {{}, "", false},
      {{"read", "write"}, "write", true},
      {{"read"}, "read ", false},
  };
  // The streamed text names the failing case.
  for (const auto& c : cases) {
    SecurityContext s;
    s.permissions = c.granted;
    EXPECT_EQ(s.has_permission(c.wanted), c.expected) << "wanted '" << c.wanted << "'";
  }
}

// Authentication depends only on identity: a public level with an identity counts, while an admin
// level with a token but no identity does not.
TEST(SecurityContextRecord, AuthenticatedByIdentityOnly) {
  const SecurityContext anon = SecurityContext::anonymous();
  EXPECT_FALSE(anon.is_authenticated());
  EXPECT_FALSE(anon.has_permission("x"));
  SecurityContext s;
  s.identity = "bob";
  s.level = SecurityLevel::Public;
  EXPECT_TRUE(s.is_authenticated());
  SecurityContext admin;
  admin.level = SecurityLevel::Admin;
  admin.token = "t";
  EXPECT_FALSE(admin.is_authenticated());
}

// A session with no lifetime stores 0 as its expiry and never expires. A timed session expires
// only after issue time plus lifetime.
TEST(SessionTokenRecord, LifetimeRules) {
  const SessionToken forever("i", std::nullopt);
  EXPECT_EQ(forever.expires_at_ms, 0u);
  EXPECT_FALSE(forever.is_expired_at(UINT64_MAX));
  EXPECT_TRUE(forever.is_valid());

  const std::uint64_t before = now_ms();
  // The 999 microseconds are dropped, so the expiry is 1500 ms after issue, not 1501.
  const SessionToken t("i", 1500ms + 999us);
  EXPECT_GE(t.issued_at_ms, before);
  EXPECT_EQ(t.expires_at_ms, t.issued_at_ms + 1500);
  EXPECT_FALSE(t.is_expired_at(t.expires_at_ms));
  EXPECT_TRUE(t.is_expired_at(t.expires_at_ms + 1));

  // A lifetime that would wrap saturates at the far future.
  const SessionToken huge("i", std::chrono::nanoseconds::max());
  EXPECT_GT(huge.expires_at_ms, huge.issued_at_ms);
}
