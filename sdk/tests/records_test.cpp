// Errors, messages, events and responses.
#include <gtest/gtest.h>

#include <set>

#include "qor/sdk/error.hpp"
#include "qor/sdk/message.hpp"

using namespace qor::sdk;
using namespace std::chrono_literals;

// to_string prints details only when they are non-empty.
TEST(QorErrorText, DetailsAppearOnlyWhenNotEmpty) {
  QorError e = QorError::internal("boom");
  EXPECT_EQ(e.to_string(), "[Internal] boom");
  e = std::move(e).with_details("more");
  EXPECT_EQ(e.to_string(), "[Internal] boom: more");
  e = std::move(e).with_details("");
  EXPECT_EQ(e.to_string(), "[Internal] boom");
}

TEST(QorErrorText, ConstructorsFixCodeAndMessage) {
  struct Case {
    QorError error;
    ErrorCode code;
    const char* text;
  };
  // Each named constructor fixes its own code; service_not_found and timeout also build the
  // message text from their arguments.
  const Case cases[] = {
      {QorError(ErrorCode::Capability, "x"), ErrorCode::Capability, "[Capability] x"},
      {QorError::init_failed("a"), ErrorCode::Init, "[Init] a"},
      {QorError::config_error("b"), ErrorCode::Configuration, "[Configuration] b"},
      {QorError::invalid_message("c"), ErrorCode::InvalidMessage, "[InvalidMessage] c"},
      {QorError::permission_denied("d"), ErrorCode::Security, "[Security] d"},
      {QorError::service_not_found("assets"), ErrorCode::NotFound, "[NotFound] Service not found: assets"},
      {QorError::timeout("kvstore", 5000), ErrorCode::Timeout, "[Timeout] Operation timed out after 5000ms"},
      {QorError(ErrorCode::NotImplemented, "n"), ErrorCode::NotImplemented, "[NotImplemented] n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_TRUE(c.error.details.empty());
  }
  const auto t = QorError::timeout("kvstore", 5000);
  // The timeout message shows only the milliseconds; the service name is kept in context under the
  // key "service".
  EXPECT_EQ(t.context, (std::map<std::string, std::string>{{"service", "kvstore"}}));
}

TEST(QorErrorText, ContextKeyKeepsLastValueAndNeverShows) {
  const QorError base = QorError::internal("m");
  // Called on a const lvalue, with_context returns a changed copy; the second call overwrites the
  // same key, and context never appears in to_string.
  const QorError e = base.with_context("k", "1").with_context("k", "2");
  EXPECT_EQ(e.context.size(), 1u);
  EXPECT_EQ(e.context.at("k"), "2");
  EXPECT_EQ(e.to_string(), "[Internal] m");
  EXPECT_TRUE(base.context.empty());  // the const& builder copies
}

TEST(QorErrorText, EveryCodeHasItsName) {
  const char* names[] = {"Init",     "Configuration", "ModuleLoad",     "MessageHandler",
                         "Security", "Capability",    "Timeout",        "NotFound",
                         "InvalidMessage", "ServiceUnavailable", "NotImplemented", "Internal"};
  // The cast needs the ErrorCode enumerators to be numbered 0 through 11 in the same order as
  // names.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(to_string(static_cast<ErrorCode>(i)), names[i]);
}

TEST(MessageRecord, NewMessageDefaultsAndFreshV4CorrelationIds) {
  const Message a("t", Bytes(std::string_view("p")));
  const Message b("t", Bytes{});
  EXPECT_EQ(a.priority, MessagePriority::Normal);
  // Normal has the underlying value 2.
  EXPECT_EQ(static_cast<int>(a.priority), 2);
  EXPECT_EQ(a.ttl_ms, 0u);
  EXPECT_NE(a.correlation_id, b.correlation_id);
  std::set<std::string> seen;
  // Each of 200 fresh ids must be 36 characters of lowercase hex with hyphens at 8, 13, 18 and 23,
  // must have '4' at index 14, and must not repeat any earlier id.
  for (int i = 0; i < 200; ++i) {
    const std::string id = Message("t", {}).correlation_id;
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        ASSERT_EQ(id[pos], '-') << id;
      } else {
        ASSERT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'a' && id[pos] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(MessageRecord, TtlDropsSubMillisecondRemainder) {
  struct Case {
    std::chrono::nanoseconds ttl;
    std::uint64_t ms;
  };
  // with_ttl truncates to whole milliseconds: 1ms + 999us gives 1 and 999us gives 0, while a
  // negative duration gives 0 in the unsigned field.
  for (const auto& c : {Case{1500ms, 1500}, Case{999us, 0}, Case{1ms + 999us, 1}, Case{3s, 3000},
                        Case{-5ms, 0}}) {
    EXPECT_EQ(Message("t", {}).with_ttl(c.ttl).ttl_ms, c.ms) << c.ttl.count();
  }
}

TEST(MessageRecord, BuildersAndSharedPayload) {
  const Bytes payload(std::string_view("abc"));
  const Message m = Message("t", payload).with_priority(MessagePriority::Critical).with_correlation_id("cid");
  EXPECT_EQ(m.priority, MessagePriority::Critical);
  EXPECT_EQ(m.correlation_id, "cid");
  // A copy of a Message shares its payload buffer instead of duplicating it, which shares_with
  // confirms.
  const Message copy = m;
  EXPECT_TRUE(copy.payload.shares_with(payload));
  EXPECT_EQ(copy.payload.as_string_view(), "abc");
  // Field by field: no correlation id is invented.
  EXPECT_TRUE(Message{}.correlation_id.empty());
}

TEST(EventRecord, MetadataReplacesAndLooksUp) {
  const Event e("topic", {});
  // get_metadata returns an empty optional for a key that was never set.
  EXPECT_FALSE(e.get_metadata("correlation_id"));
  EXPECT_FALSE(e.get_metadata(""));
  // with_metadata replaces the value of an existing key instead of adding a second entry.
  const Event f = e.with_metadata("k", "1").with_metadata("k", "2");
  EXPECT_EQ(f.metadata.size(), 1u);
  EXPECT_EQ(f.get_metadata("k"), "2");
}

TEST(ResponseRecord, VariantsAreNumberedAsOnTheWire) {
  // index() follows the order of the variant's alternatives: reply 0, error 1, stream 2, forward
  // 3, deferred 4.
  EXPECT_EQ(Response::reply(Message{}).index(), 0u);
  EXPECT_EQ(Response::error(QorError::internal("x")).index(), 1u);
  EXPECT_EQ(Response::stream({}).index(), 2u);
  EXPECT_EQ(Response::forward(Message{}, "t").index(), 3u);
  EXPECT_EQ(Response::deferred(5, "tok").index(), 4u);
  // get_if returns a pointer to the Deferred alternative, and its callback_token holds the token
  // that was given.
  ASSERT_NE(Response::deferred(5, "tok").get_if<Response::Deferred>(), nullptr);
  EXPECT_EQ(Response::deferred(5, "tok").get_if<Response::Deferred>()->callback_token, "tok");
}

TEST(BytesBuffer, EmptyAndEquality) {
  EXPECT_TRUE(Bytes{}.empty());
  // An empty Bytes has a null data pointer; copy_from with a null source gives an empty buffer
  // whatever length is passed.
  EXPECT_EQ(Bytes{}.data(), nullptr);
  EXPECT_TRUE(Bytes::copy_from(nullptr, 10).empty());
  // Equality compares contents, not how the buffer was built: a string view and a vector holding
  // the same bytes are equal, and so are an empty view and a default Bytes.
  EXPECT_EQ(Bytes(std::string_view("ab")), Bytes(std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_NE(Bytes(std::string_view("ab")), Bytes(std::string_view("abc")));
  EXPECT_EQ(Bytes(std::string_view("")), Bytes{});
}
