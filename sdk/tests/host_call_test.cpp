// The raw host call and the Cap'n Proto helpers, against the in-process fake host.
#include <gtest/gtest.h>

#include <qor/wire/ipc_services.capnp.h>

#include "qor/sdk/host_call.hpp"
#include "support/fake_host.hpp"

using namespace qor::sdk;
using namespace qor::sdk::testing;

namespace {

// Fixture that measures buffer traffic per test: SetUp resets the fake host and then records its
// freed and handed-out counts. freed() and handed() therefore report only what the test body
// caused, whatever the counters held after the reset.
class HostCall : public ::testing::Test {
 protected:
  void SetUp() override {
    host.reset();
    freed_before = host.buffers_freed();
    handed_before = host.buffers_handed_out();
  }
  std::size_t freed() const { return host.buffers_freed() - freed_before; }
  std::size_t handed() const { return host.buffers_handed_out() - handed_before; }

  // The reference member is initialised before SetUp runs, so SetUp and every test use the same
  // FakeHost object that install returns.
  FakeHost& host = FakeHost::install();
  std::size_t freed_before = 0, handed_before = 0;
};

}  // namespace

// One successful call. The host must see the service name, method name and request bytes
// unchanged, and the reply bytes must come back unchanged. Exactly one buffer must be handed out
// and freed for that reply.
TEST_F(HostCall, PassesNamesAndRequestBytesThrough) {
  host.reply("localstore", "get", FakeReply::ok({1, 2, 3}));
  const std::vector<std::uint8_t> request{9, 8, 7};
  auto reply = call_service_raw("localstore", "get", request);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(std::vector<std::uint8_t>(reply->bytes().begin(), reply->bytes().end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].service, "localstore");
  EXPECT_EQ(calls[0].method, "get");
  EXPECT_EQ(calls[0].request, request);
  EXPECT_EQ(handed(), 1u);
  EXPECT_EQ(freed(), 1u);
}

// Each case scripts one reply for kvstore/get, calls it with an empty request, and checks the
// result and how many buffers that call alone freed. The host's totals are checked once more after
// the loop.
TEST_F(HostCall, FailuresAndBufferRelease) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::string> error;  // none: success with empty bytes
    std::size_t frees;
  };
  // Per the table, error text from the host replaces the generic message and costs one free, with
  // ill-formed UTF-8 replaced rather than rejected. Without text the message names the code. A
  // nonzero code stays a failure even with a zero-length pointer, and code 0 with no bytes is an
  // empty success.
  const Case cases[] = {
      {"code 7, no buffer", FakeReply::error(7), "Service call failed with code 7", 0},
      {"code -1, no buffer", FakeReply::error(-1), "Service call failed with code -1", 0},
      {"code with text", FakeReply::error(3, "store is read-only"), "store is read-only", 1},
      {"code with bad UTF-8 text", FakeReply::error(3, std::string("bad \xFF text \xE2\x82")),
       "bad \xEF\xBF\xBD text \xEF\xBF\xBD", 1},
      {"code with zero-length pointer", FakeReply{5, std::nullopt, {}, true}, "Service call failed with code 5", 0},
      {"ok, null pointer", FakeReply::empty(), std::nullopt, 0},
      {"ok, zero-length pointer", FakeReply{0, std::nullopt, {}, true}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // The reset keeps one case's scripted reply and frees out of the next, so the free baseline is
    // retaken after it.
    host.reset();
    const std::size_t freed_start = host.buffers_freed();
    host.reply("kvstore", "get", c.reply);
    auto result = call_service_raw("kvstore", "get", {});
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_TRUE(result->empty()) << c.name;
    }
    EXPECT_EQ(host.buffers_freed() - freed_start, c.frees) << c.name;
  }
  // After all seven cases no buffer may still be handed out, and the host must have counted no bad
  // frees.
  EXPECT_EQ(host.outstanding_buffers(), 0u);
  EXPECT_EQ(host.bad_frees(), 0u);
}

TEST_F(HostCall, HugeErrorTextIsCarriedAndFreed) {
  // 1 << 20 is 1048576 bytes. The size check shows the text is not cut short, and the single free
  // shows its buffer is released.
  const std::string text(1 << 20, 'x');
  host.reply("kvstore", "get", FakeReply::error(1, text));
  auto result = call_service_raw("kvstore", "get", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().size(), text.size());
  EXPECT_EQ(freed(), 1u);
}

// capnp_serialize must produce whole 8-byte words. Copying those bytes into ReplyBytes and
// deserializing must give back the same key.
TEST(CapnpHelpers, RoundTripAndBadInput) {
  capnp::MallocMessageBuilder message;
  auto req = message.initRoot<qor::wire::ipc::LocalStoreGetRequest>();
  req.setKey("metrics/snap/1");
  const auto bytes = capnp_serialize(message);
  ASSERT_EQ(bytes.size() % 8, 0u);
  const ReplyBytes reply = ReplyBytes::copy_from(bytes.data(), bytes.size());
  auto reader = capnp_deserialize(reply);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(std::string((*reader)->getRoot<qor::wire::ipc::LocalStoreGetRequest>().getKey().cStr()),
            "metrics/snap/1");

  // Trailing bytes after a whole message do not matter.
  auto padded = bytes;
  padded.insert(padded.end(), {1, 2, 3});
  EXPECT_TRUE(capnp_deserialize(ReplyBytes::copy_from(padded.data(), padded.size())).has_value());

  const std::vector<std::uint8_t> three{1, 2, 3};
  const std::vector<std::uint8_t> segment_table_lies{0, 0, 0, 0, 0xFF, 0xFF, 0, 0};  // 65535 words promised
  // Empty input, three loose bytes, and a header promising more words than follow must all fail
  // with Internal. The message must carry the fixed prefix and no source file and line from the
  // Cap'n Proto library.
  for (const auto& bad : {std::vector<std::uint8_t>{}, three, segment_table_lies}) {
    auto r = capnp_deserialize(ReplyBytes::copy_from(bad.data(), bad.size()));
    ASSERT_FALSE(r.has_value()) << bad.size();
    EXPECT_EQ(r.error().code, ErrorCode::Internal);
    EXPECT_TRUE(r.error().message.starts_with("Cap'n Proto deserialization failed: ")) << r.error().message;
    EXPECT_EQ(r.error().message.find(".c++:"), std::string::npos) << "no file and line: " << r.error().message;
  }
}

TEST(CapnpHelpers, ErrorConversions) {
  EXPECT_EQ(utf8_error("invalid utf-8 sequence of 1 bytes from index 0").to_string(),
            "[Internal] Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  // capnp_read_error keeps only the exception's description, dropping the file name and line the
  // exception carries, and maps it to Internal.
  const kj::Exception e(kj::Exception::Type::FAILED, "file.c++", 12, kj::str("Message ends prematurely."));
  const QorError err = capnp_read_error(e);
  EXPECT_EQ(err.message, "Message ends prematurely.");
  EXPECT_EQ(err.code, ErrorCode::Internal);
}
