// The host-backed service clients against the in-process fake host: the
// request records they send, and how they read every shape of reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <capnp/any.h>
#include <capnp/message.h>
#include <qor/wire/ipc_services.capnp.h>

#include "qor/sdk/ffi_clients.hpp"
#include "qor/sdk/runtime.hpp"
#include "qor/sdk/utf8.hpp"
#include "support/client_test.hpp"
#include "support/fake_host.hpp"

using namespace qor::sdk;
using namespace qor::sdk::testing;
namespace ipc = qor::wire::ipc;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// ---------------------------------------------------------------------------
// Results as text, so that tables of cases can state what they expect.

std::string show(bool b) { return b ? "true" : "false"; }
// Counts print as plain decimal, so the largest 32-bit count reads "4294967295".
std::string show(std::uint32_t n) { return std::to_string(n); }
// Texts are quoted, so an empty text reads "" and cannot be mistaken for none or [].
std::string show(const std::string& s) { return '"' + s + '"'; }
// Both kinds of byte sequence look alike, so one expectation serves both.
std::string show(const Bytes& b) { return "b\"" + std::string(b.as_string_view()) + '"'; }
std::string show(const ByteVector& v) { return "b\"" + std::string(v.begin(), v.end()) + '"'; }
// A Put shows its key and value, as in Put(a=b"1"); every other change shows as a Delete of its
// key.
std::string show(const KvChangeEvent& e) {
  if (const auto* put = std::get_if<KvChangeEvent::Put>(&e.change)) return "Put(" + put->key + "=" + show(put->value) + ")";
  return "Delete(" + e.key() + ")";
}
// Every field is printed, so a message with default fields reads Message(topic="" payload=b""
// ttl=0 corr="" Normal).
std::string show(const Message& m) {
  return "Message(topic=" + show(m.topic) + " payload=" + show(m.payload) + " ttl=" + std::to_string(m.ttl_ms) +
         " corr=" + show(m.correlation_id) + " " + std::string(to_string(m.priority)) + ")";
}
// These are declared before any body so each template finds the others when they nest, as in a
// vector of pairs. Lookup on std types never reaches this namespace.
template <class T>
std::string show(const std::optional<T>& o);
template <class A, class B>
std::string show(const std::pair<A, B>& p);
template <class T>
std::string show(const std::vector<T>& v);

template <class T>
std::string show(const std::optional<T>& o) {
  // An empty optional shows as none, without quotes.
  return o ? show(*o) : "none";
}
template <class A, class B>
std::string show(const std::pair<A, B>& p) {
  return show(p.first) + "=" + show(p.second);
}
template <class T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  // Elements are joined by ", ", so two keys read ["b", "a"] and no elements read [].
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
  return out + "]";
}


// Runs the task to completion on the client runtime, blocking this thread. An error becomes the
// failed Outcome as is, a void success becomes "ok", and any value becomes its show text.
template <class T>
Outcome outcome_of(Task<T> task) {
  auto result = client_runtime()->block_on(std::move(task));
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return show(*result);
  }
}

// A list of untyped pointers, to mix elements of different kinds.
capnp::List<capnp::AnyPointer>::Builder pointer_list(capnp::AnyPointer::Builder ptr, capnp::uint size) {
  // Elements are sized as pointers and viewed untyped, so each slot can take text, data or a
  // pointer of the wrong kind.
  return ptr.initAsAnyList(capnp::ElementSize::POINTER, size).as<capnp::List<capnp::AnyPointer>>();
}
// Writing 1 to the first data byte sets bit 0, where these replies keep a bool such as found; the
// struct must have a data section.
void set_bit0(capnp::AnyStruct::Builder s) { s.getDataSection()[0] = 1; }
// Copies the count into the first four data bytes in the machine's byte order; the struct must
// have at least one data word.
void set_u32(capnp::AnyStruct::Builder s, std::uint32_t n) { std::memcpy(s.getDataSection().begin(), &n, 4); }

// Split into two literals because "\xFFabc" would take a, b and c as more hex digits of one
// escape. Byte 0xFF never appears in UTF-8.
constexpr std::string_view k_bad_text = "\xFF" "abc";
// The text the UTF-8 check gives for k_bad_text: one bad byte, at index 0.
constexpr std::string_view k_bad_sequence = "invalid utf-8 sequence of 1 bytes from index 0";

// ---------------------------------------------------------------------------
// Reading recorded requests.

std::optional<std::string> text_of(bool present, capnp::Text::Reader text) {
  // An absent pointer gives nullopt rather than "", so a test can tell a missing field from an
  // empty one.
  if (!present) return std::nullopt;
  return std::string(text.begin(), text.size());
}
std::optional<std::string> data_of(bool present, capnp::Data::Reader data) {
  if (!present) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data.begin()), data.size());
}
std::vector<std::string> texts_of(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> out;
  for (auto t : list) out.emplace_back(t.begin(), t.size());
  return out;
}
bool request_contains(const RecordedCall& call, std::string_view needle) {
  // Searches the whole encoded request, so a value is shown to be absent from every field, not
  // just the one that might carry it.
  const std::string_view bytes(reinterpret_cast<const char*>(call.request.data()), call.request.size());
  return bytes.find(needle) != std::string_view::npos;
}

Message make_message(std::string topic, std::string_view payload) {
  Message m;
  m.topic = std::move(topic);
  m.payload = Bytes(payload);
  return m;
}

// ---------------------------------------------------------------------------

class FfiClients : public ClientTest {
 protected:
  // Records a failure unless exactly one call was made. With none it returns an empty call, so the
  // test goes on with failed expectations instead of reading past the end.
  RecordedCall only_call() {
    auto calls = host.calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? RecordedCall{} : calls.front();
  }

  // An operation named as the fake host keys it, with a callable that runs the client method and
  // reduces its result to an Outcome.
  struct Op {
    std::string service;
    std::string method;
    std::function<Outcome()> call;
    std::string name() const { return service + "." + method; }
  };

  // Every operation with a text argument: how to call it, and how to read the
  // argument back from the request it sent.
  struct TextArgumentCase {
    const char* service;
    const char* method;
    std::function<Outcome(std::string_view)> call;
    // Reads the argument back from the recorded request; an absent field yields nullopt, which
    // never equals a sent string.
    std::function<std::optional<std::string>(RecordedCall&)> field;
  };
  std::vector<TextArgumentCase> text_argument_cases() {
    // The event bus methods take owned strings, so their cases copy the view into a std::string.
    return {
        {"localstore", "get", [this](auto a) { return outcome_of(local.get(a)); },
         [](auto& c) { auto r = c.template root<ipc::LocalStoreGetRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"localstore", "delete", [this](auto a) { return outcome_of(local.del(a)); },
         [](auto& c) { auto r = c.template root<ipc::LocalStoreDeleteRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"localstore", "exists", [this](auto a) { return outcome_of(local.exists(a)); },
         [](auto& c) { auto r = c.template root<ipc::LocalStoreExistsRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"localstore", "list_keys", [this](auto a) { return outcome_of(local.list_keys(a)); },
         [](auto& c) {
           // list_keys, scan and blobstore list send their argument as a prefix rather than a key.
           auto r = c.template root<ipc::LocalStoreListKeysRequest>();
           return text_of(r.hasPrefix(), r.getPrefix());
         }},
        {"localstore", "scan", [this](auto a) { return outcome_of(local.scan(a)); },
         [](auto& c) { auto r = c.template root<ipc::LocalStoreScanRequest>(); return text_of(r.hasPrefix(), r.getPrefix()); }},
        {"kvstore", "get", [this](auto a) { return outcome_of(kv.get(a)); },
         [](auto& c) { auto r = c.template root<ipc::KvGetRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"kvstore", "delete", [this](auto a) { return outcome_of(kv.del(a)); },
         [](auto& c) { auto r = c.template root<ipc::KvDeleteRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"kvstore", "exists", [this](auto a) { return outcome_of(kv.exists(a)); },
         [](auto& c) { auto r = c.template root<ipc::KvExistsRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"kvstore", "scan", [this](auto a) { return outcome_of(kv.scan(a)); },
         [](auto& c) { auto r = c.template root<ipc::KvScanRequest>(); return text_of(r.hasPrefix(), r.getPrefix()); }},
        {"kvstore", "list_keys", [this](auto a) { return outcome_of(kv.list_keys(a)); },
         [](auto& c) { auto r = c.template root<ipc::KvListKeysRequest>(); return text_of(r.hasPrefix(), r.getPrefix()); }},
        {"kvstore", "poll", [this](auto a) { return outcome_of(kv.kv_poll(a)); },
         [](auto& c) {
           // Poll, unwatch and eventbus unsubscribe carry their argument as a subscription id.
           auto r = c.template root<ipc::KvPollWatchRequest>();
           return text_of(r.hasSubscriptionId(), r.getSubscriptionId());
         }},
        {"kvstore", "unwatch", [this](auto a) { return outcome_of(kv.kv_unwatch(a)); },
         [](auto& c) {
           auto r = c.template root<ipc::KvUnwatchRequest>();
           return text_of(r.hasSubscriptionId(), r.getSubscriptionId());
         }},
        {"eventbus", "subscribe", [this](auto a) { return outcome_of(events.subscribe(std::string(a))); },
         [](auto& c) {
           auto r = c.template root<ipc::EventBusSubscribeRequest>();
           return text_of(r.hasPattern(), r.getPattern());
         }},
        {"eventbus", "unsubscribe", [this](auto a) { return outcome_of(events.unsubscribe(std::string(a))); },
         [](auto& c) {
           auto r = c.template root<ipc::EventBusUnsubscribeRequest>();
           return text_of(r.hasSubscriptionId(), r.getSubscriptionId());
         }},
        {"blobstore", "get", [this](auto a) { return outcome_of(blobs.get(a)); },
         [](auto& c) { auto r = c.template root<ipc::BlobStoreGetRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"blobstore", "delete", [this](auto a) { return outcome_of(blobs.del(a)); },
         [](auto& c) { auto r = c.template root<ipc::BlobStoreDeleteRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"blobstore", "exists", [this](auto a) { return outcome_of(blobs.exists(a)); },
         [](auto& c) { auto r = c.template root<ipc::BlobStoreExistsRequest>(); return text_of(r.hasKey(), r.getKey()); }},
        {"blobstore", "list_keys", [this](auto a) { return outcome_of(blobs.list_keys(a)); },
         [](auto& c) { auto r = c.template root<ipc::BlobStoreListRequest>(); return text_of(r.hasPrefix(), r.getPrefix()); }},
        {"assets", "read", [this](auto a) { return outcome_of(assets.read(a)); },
         [](auto& c) { auto r = c.template root<ipc::AssetReadRequest>(); return text_of(r.hasPath(), r.getPath()); }},
        {"assets", "exists", [this](auto a) { return outcome_of(assets.exists(a)); },
         [](auto& c) { auto r = c.template root<ipc::AssetExistsRequest>(); return text_of(r.hasPath(), r.getPath()); }},
        {"assets", "list", [this](auto a) { return outcome_of(assets.list(a)); },
         [](auto& c) {
           auto r = c.template root<ipc::AssetListRequest>();
           return text_of(r.hasDirectory(), r.getDirectory());
         }},
    };
  }

  // Every operation that yields nothing.
  std::vector<Op> nothing_ops() {
    return {
        {"localstore", "set", [this] { return outcome_of(local.set("k", ByteVector{1, 2})); }},
        {"localstore", "put_batch",
         [this] { return outcome_of(local.put_batch({{"k", ByteVector{1}}})); }},
        {"localstore", "clear", [this] { return outcome_of(local.clear()); }},
        {"kvstore", "set", [this] { return outcome_of(kv.set("k", Bytes(std::string_view("v")))); }},
        {"kvstore", "delete", [this] { return outcome_of(kv.del("k")); }},
        {"eventbus", "publish",
         [this] { return outcome_of(events.publish(Event("t", Bytes(std::string_view("p"))))); }},
        {"eventbus", "unsubscribe", [this] { return outcome_of(events.unsubscribe("sub")); }},
        {"messagebus", "send", [this] { return outcome_of(bus.send("sys", make_message("t", "p"))); }},
    };
  }

  struct ValueOp {
    Op op;
    std::string on_empty_struct;  // what a reply without data or pointers reads as
  };

  // Every operation that yields a value.
  std::vector<ValueOp> value_ops() {
    // Each operation's zero value: an absent get reads none, a bool false, a count 0, a list [], a
    // text "", and a request a message with default fields.
    return {
        {{"localstore", "get", [this] { return outcome_of(local.get("k")); }}, "none"},
        {{"localstore", "delete", [this] { return outcome_of(local.del("k")); }}, "false"},
        {{"localstore", "exists", [this] { return outcome_of(local.exists("k")); }}, "false"},
        {{"localstore", "list_keys", [this] { return outcome_of(local.list_keys("p")); }}, "[]"},
        {{"localstore", "scan", [this] { return outcome_of(local.scan("p")); }}, "[]"},
        {{"localstore", "delete_batch", [this] { return outcome_of(local.delete_batch({"a", "b"})); }}, "0"},
        {{"kvstore", "get", [this] { return outcome_of(kv.get("k")); }}, "none"},
        {{"kvstore", "exists", [this] { return outcome_of(kv.exists("k")); }}, "false"},
        {{"kvstore", "scan", [this] { return outcome_of(kv.scan("p")); }}, "[]"},
        {{"kvstore", "list_keys", [this] { return outcome_of(kv.list_keys("p")); }}, "[]"},
        {{"kvstore", "batch_write", [this] { return outcome_of(kv.batch_write({{"a", std::nullopt}})); }}, "0"},
        {{"kvstore", "watch", [this] { return outcome_of(kv.kv_watch("p")); }}, "\"\""},
        {{"kvstore", "poll", [this] { return outcome_of(kv.kv_poll("sub")); }}, "[]"},
        {{"kvstore", "unwatch", [this] { return outcome_of(kv.kv_unwatch("sub")); }}, "false"},
        {{"eventbus", "subscribe", [this] { return outcome_of(events.subscribe("metrics.*")); }}, "\"\""},
        {{"blobstore", "put", [this] { return outcome_of(blobs.put("k", Bytes(std::string_view("d")))); }}, "\"\""},
        {{"blobstore", "get", [this] { return outcome_of(blobs.get("k")); }}, "none"},
        {{"blobstore", "delete", [this] { return outcome_of(blobs.del("k")); }}, "false"},
        {{"blobstore", "exists", [this] { return outcome_of(blobs.exists("k")); }}, "false"},
        {{"blobstore", "list_keys", [this] { return outcome_of(blobs.list_keys("p")); }}, "[]"},
        {{"assets", "read", [this] { return outcome_of(assets.read("a.txt")); }}, "b\"\""},
        {{"assets", "exists", [this] { return outcome_of(assets.exists("a.txt")); }}, "false"},
        {{"assets", "list", [this] { return outcome_of(assets.list("dir")); }}, "[]"},
        {{"messagebus", "request", [this] { return outcome_of(bus.request("sys", make_message("t", "p"), 100)); }},
         "Message(topic=\"\" payload=b\"\" ttl=0 corr=\"\" Normal)"},
    };
  }

  // Searches value_ops by name. An unknown name records a failure and returns an empty Op, whose
  // empty std::function would throw std::bad_function_call if called.
  Op value_op(std::string_view service, std::string_view method) {
    for (auto& v : value_ops())
      if (v.op.service == service && v.op.method == method) return v.op;
    ADD_FAILURE() << "no operation " << service << "." << method;
    return {};
  }

  // Runs `op` against one scripted reply; checks it made exactly its one call.
  Outcome run_against(const Op& op, FakeReply reply) { return run_scripted(op.service, op.method, std::move(reply), op.call); }
  // Wraps raw bytes as a successful reply.
  Outcome run_against(const Op& op, std::vector<std::uint8_t> bytes) {
    return run_against(op, FakeReply::ok(std::move(bytes)));
  }

  FfiMessageBusClient bus;
  FfiLocalStoreClient local;
  FfiKvStoreClient kv;
  FfiEventBusClient events;
  FfiBlobStoreClient blobs;
  FfiAssetResolverClient assets;
};

// ---------------------------------------------------------------------------
// What every client shares: the host call, and replies of the wrong shape.

TEST_F(FfiClients, OperationsThatYieldNothingSucceedOnAnyReply) {
  // Bytes that form no message; operations that yield nothing must still report ok.
  const std::vector<std::uint8_t> not_capnp(24, 0xFF);
  for (const auto& op : nothing_ops()) {
    // An empty reply, a three-byte one, and the unreadable bytes above.
    for (const auto& reply : {FakeReply::empty(), FakeReply::ok({1, 2, 3}), FakeReply::ok(not_capnp)}) {
      const Outcome out = run_against(op, reply);
      EXPECT_EQ(describe(out), "ok") << op.name();
    }
  }
}

TEST_F(FfiClients, HostFailureIsPassedOnUnchangedAndNotRetried) {
  auto ops = nothing_ops();
  for (auto& v : value_ops()) ops.push_back(v.op);
  for (const auto& op : ops) {
    // Every operation, with or without a value, must turn the host's error into one internal error
    // that keeps only the host's text after a fixed prefix. run_against also checks there was a
    // single call, so nothing is retried.
    const Outcome out = run_against(op, FakeReply::error(3, "store offline"));
    ASSERT_FALSE(out.has_value()) << op.name();
    EXPECT_EQ(out.error(), QorError::internal("FFI service call failed: store offline")) << op.name();
  }
}

TEST_F(FfiClients, OperationsThatYieldAValueFailOnUnreadableReplies) {
  // A message whose root is a list of one text instead of a struct. It decodes, but reading the
  // root as a struct must fail.
  capnp::MallocMessageBuilder list_root;
  list_root.initRoot<capnp::AnyPointer>().initAs<capnp::List<capnp::Text>>(1);
  // Two prefixes apply: "deserialization failed" for bytes that are no message, and "read failed"
  // for a message whose root cannot be read.
  const struct {
    const char* name;
    FakeReply reply;
    std::string prefix;
  } replies[] = {
      {"empty reply", FakeReply::empty(), "Cap'n Proto deserialization failed: "},
      {"three bytes", FakeReply::ok({1, 2, 3}), "Cap'n Proto deserialization failed: "},
      {"root is a list", FakeReply::ok(to_bytes(list_root)), "Cap'n Proto read failed: "},
      // A segment count word of 0xFFFFFFFF wraps to zero segments in the
      // message library, which would then read a struct with its first bit set.
      {"wrapped segment count",
       FakeReply::ok({0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
       "Cap'n Proto deserialization failed: expected segmentCount < 512 [4294967296 < 512]; Message has too many "
       "segments."},
  };
  // Each value operation meets each reply. Only the code and the prefix are fixed, not the
  // library's text that follows.
  for (const auto& v : value_ops()) {
    for (const auto& r : replies) {
      const Outcome out = run_against(v.op, r.reply);
      ASSERT_FALSE(out.has_value()) << v.op.name() << ", " << r.name << ": " << *out;
      EXPECT_EQ(out.error().code, ErrorCode::Internal);
      EXPECT_THAT(out.error().message, StartsWith(r.prefix)) << v.op.name() << ", " << r.name;
    }
  }
}

TEST_F(FfiClients, ReplyWithoutDataOrPointersReadsAsZeroValues) {
  for (const auto& v : value_ops()) {
    // A struct with no data and no pointers: every field takes its default, so the reply reads as
    // the zero values listed in value_ops.
    const Outcome out = run_against(v.op, empty_struct());
    EXPECT_EQ(describe(out), v.on_empty_struct) << v.op.name();
  }
}

// A struct where a field expects data, text or a list: the library's text
// alone, naming what it expected.
TEST_F(FfiClients, PointerOfTheWrongKindFailsWithTheLibraryTextAlone) {
  // Pointer 0 holds a pointer of the wrong kind.
  const auto first_wrong = [](capnp::AnyStruct::Builder s) { put_wrong_kind(s.getPointerSection()[0]); };
  // The found bit is set too, so the get clients go on to read the value and meet the wrong kind.
  const auto found_value_wrong = [](capnp::AnyStruct::Builder s) {
    set_bit0(s);
    put_wrong_kind(s.getPointerSection()[0]);
  };
  const struct {
    const char* service;
    const char* method;
    std::vector<std::uint8_t> reply;
    const char* expected;
  } cases[] = {
      {"localstore", "get", any_struct(1, 1, found_value_wrong), "data"},
      {"kvstore", "get", any_struct(1, 1, found_value_wrong), "data"},
      {"blobstore", "get", any_struct(1, 1, found_value_wrong), "data"},
      {"localstore", "list_keys", any_struct(0, 1, first_wrong), "list pointer"},
      {"kvstore", "poll", any_struct(0, 1, first_wrong), "list pointer"},
      {"assets", "list",
       any_struct(0, 1,
                  [](auto s) {
                    // The first element reads as text, so the failure comes from the second
                    // element, not from the list itself.
                    auto list = pointer_list(s.getPointerSection()[0], 2);
                    put_text(list[0], "ok");
                    put_wrong_kind(list[1]);
                  }),
       "text"},
      {"kvstore", "watch", any_struct(0, 1, first_wrong), "text"},
      {"blobstore", "put", any_struct(0, 1, first_wrong), "text"},
      {"assets", "read", any_struct(0, 1, first_wrong), "data"},
      // The topic reads; the payload does not.
      {"messagebus", "request", any_struct(1, 2, [](auto s) {
         put_text(s.getPointerSection()[0], "topic");
         put_wrong_kind(s.getPointerSection()[1]);
       }),
       "data"},
  };
  // The error must hold the library's text naming what it expected, with no prefix of the SDK's
  // own in front.
  for (const auto& c : cases) {
    const Op op = value_op(c.service, c.method);
    const Outcome out = run_against(op, c.reply);
    ASSERT_FALSE(out.has_value()) << op.name() << ": " << *out;
    EXPECT_EQ(out.error().code, ErrorCode::Internal);
    EXPECT_THAT(out.error().message,
                HasSubstr("Message contains non-list pointer where " + std::string(c.expected) + " was expected"))
        << op.name();
    EXPECT_THAT(out.error().message, Not(StartsWith("Cap'n Proto"))) << op.name();
  }
}

TEST_F(FfiClients, ReplyTextThatIsNotUtf8FailsWithThePrefixOfItsKind) {
  // Two texts, the second ill-formed, so the first is read before the failure.
  const auto bad_list = [](capnp::AnyStruct::Builder s) { put_texts(s.getPointerSection()[0], {"good", k_bad_text}); };
  const auto bad_first = [](capnp::AnyStruct::Builder s) { put_text(s.getPointerSection()[0], k_bad_text); };
  // Two values for two keys, so the counts match and only the second key can fail.
  const auto bad_scan_key = [](capnp::AnyStruct::Builder s) {
    put_texts(s.getPointerSection()[0], {"a", k_bad_text});
    auto values = s.getPointerSection()[1].initAs<capnp::List<capnp::Data>>(2);
    values.set(0, capnp::Data::Reader(reinterpret_cast<const kj::byte*>("1"), 1));
    values.set(1, capnp::Data::Reader(reinterpret_cast<const kj::byte*>("2"), 1));
  };
  const struct {
    const char* service;
    const char* method;
    std::vector<std::uint8_t> reply;
    std::string_view prefix;
  } cases[] = {
      {"localstore", "scan", any_struct(0, 2, bad_scan_key), "Invalid UTF-8 in key: "},
      {"kvstore", "scan", any_struct(0, 2, bad_scan_key), "Invalid UTF-8 in key: "},
      {"kvstore", "poll", reply<ipc::KvPollWatchResponse>([](auto r) {
         // The poll event's key is set from raw bytes.
         set_bytes(r.initEvents(1)[0].initKey(static_cast<capnp::uint>(k_bad_text.size())), k_bad_text);
       }),
       "Invalid UTF-8 in key: "},
      // The payload after the topic is unreadable: it must not be reached.
      {"messagebus", "request", any_struct(1, 2, [](auto s) {
         put_text(s.getPointerSection()[0], k_bad_text);
         put_wrong_kind(s.getPointerSection()[1]);
       }),
       "Invalid UTF-8 in topic: "},
      {"localstore", "list_keys", any_struct(0, 1, bad_list), "Invalid UTF-8: "},
      {"kvstore", "list_keys", any_struct(0, 1, bad_list), "Invalid UTF-8: "},
      {"blobstore", "list_keys", any_struct(0, 1, bad_list), "Invalid UTF-8: "},
      {"assets", "list", any_struct(0, 1, bad_list), "Invalid UTF-8: "},
      {"kvstore", "watch", any_struct(0, 1, bad_first), "Invalid UTF-8: "},
      {"eventbus", "subscribe", any_struct(0, 1, bad_first), "Invalid UTF-8: "},
      {"blobstore", "put", any_struct(0, 1, bad_first), "Invalid UTF-8: "},
  };
  // The whole error is compared: the prefix naming the kind of text, then k_bad_sequence.
  for (const auto& c : cases) {
    const Op op = value_op(c.service, c.method);
    const Outcome out = run_against(op, c.reply);
    ASSERT_FALSE(out.has_value()) << op.name() << ": " << *out;
    EXPECT_EQ(out.error(), QorError::internal(std::string(c.prefix) + std::string(k_bad_sequence))) << op.name();
  }
}

// Keys, prefixes, paths and ids go out exactly as given: empty, and read by
// length rather than up to a terminator.
TEST_F(FfiClients, TextArgumentIsSentAsGiven) {
  const auto cases = text_argument_cases();
  // longer.substr(0, 8) is "metrics/", a view followed by more characters and no NUL. A reader
  // that stopped at a terminator would send the whole string.
  constexpr std::string_view longer = "metrics/snapshots/0042";
  // An empty argument, the cut view, and text made of multi-byte characters.
  const std::string_view arguments[] = {"", longer.substr(0, 8), "ключ/ü"};
  for (const auto& c : cases) {
    for (const std::string_view arg : arguments) {
      // Reset for each case, so only_call sees just this call.
      host.reset();
      // An empty struct reads as each operation's zero value, so every call here succeeds.
      host.reply(c.service, c.method, FakeReply::ok(empty_struct()));
      const Outcome out = c.call(arg);
      EXPECT_TRUE(out.has_value()) << c.service << "." << c.method << ": " << describe(out);
      auto call = only_call();
      EXPECT_EQ(call.service, c.service);
      EXPECT_EQ(call.method, c.method);
      // An empty argument must come back as "", not nullopt, so it has to be sent as a present
      // text.
      EXPECT_EQ(c.field(call), std::string(arg)) << c.service << "." << c.method;
    }
  }
}

#if !defined(_WIN32)
// A text argument past what a Cap'n Proto text holds fails before anything is
// built or sent. 2^32 + 8 bytes would come out as 8 in a 32-bit count and then
// be copied whole; the bytes are mapped but never touched, so this costs
// address space only.
TEST_F(FfiClients, ArgumentTooLongForATextFailsWithoutCallingTheHost) {
  // 2^32 + 8 = 4294967304 bytes, the size named in the expected error; its low 32 bits are 8.
  constexpr std::size_t too_long = (std::size_t{1} << 32) + 8;
  // Read-only, private and anonymous, with no swap reserved. As no page is read, none is ever
  // backed by memory.
  void* pages = ::mmap(nullptr, too_long, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view argument(static_cast<const char*>(pages), too_long);
  for (const auto& c : text_argument_cases()) {
    // The event bus takes its texts as owned strings: a copy of 4 GiB is not
    // what this is about.
    if (std::string_view(c.service) == "eventbus") continue;
    host.reset();
    const Outcome out = c.call(argument);
    ASSERT_FALSE(out.has_value()) << c.service << "." << c.method;
    // The message names the service, the method, the given size and the text limit.
    EXPECT_EQ(out.error(), QorError::internal(std::string(c.service) + " " + c.method +
                                              ": argument of 4294967304 bytes is longer than a Cap'n Proto text can "
                                              "hold (536870910 bytes)"));
    // The host saw no call, so the size is checked before any request is sent.
    EXPECT_EQ(host.call_count(), 0u) << c.service << "." << c.method;
  }
  ::munmap(pages, too_long);
}
#endif

// The message library's fault texts quote the bytes they failed on; the error
// that carries one is still UTF-8.
TEST_F(FfiClients, LibraryFaultTextsAreMadeUtf8) {
  // A scan reply with one key and one null value element, so keys and values pair up.
  auto bytes = any_struct(0, 2, [](capnp::AnyStruct::Builder s) {
    put_texts(s.getPointerSection()[0], {"key"});
    s.getPointerSection()[1].initAs<capnp::List<capnp::Data>>(1);
  });
  // "key" and its NUL: a Cap'n Proto text is stored with a terminating NUL, so these four bytes
  // are the encoded key.
  const std::string needle("key\0", 4);
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bytes.end());
  at[3] = 0xFF;  // the key's NUL
  for (const char* service : {"localstore", "kvstore"}) {
    const Outcome out = run_against(value_op(service, "scan"), bytes);
    ASSERT_FALSE(out.has_value()) << service;
    // The library's error quotes the 0xFF byte, yet the error the client returns must still be
    // valid UTF-8.
    EXPECT_TRUE(is_utf8(out.error().message)) << service;
    // The quoted bad byte shows up as U+FFFD.
    EXPECT_THAT(out.error().message, HasSubstr("\uFFFD")) << service;
  }
}

// Well-formed replies of every operation that yields a value.
TEST_F(FfiClients, ReadsWellFormedReplies) {
  // Unsorted and with a repeat, so the list must come back exactly as sent, neither sorted nor
  // deduplicated.
  const auto three_keys = [](capnp::AnyStruct::Builder s) { put_texts(s.getPointerSection()[0], {"b", "a", "b"}); };
  const auto flag = [](capnp::AnyStruct::Builder s) { set_bit0(s); };
  // The largest 32-bit count must come through as 4294967295, neither wrapped nor negative.
  const auto max_count = [](capnp::AnyStruct::Builder s) { set_u32(s, 0xFFFFFFFFu); };
  const auto text = [](capnp::AnyStruct::Builder s) { put_text(s.getPointerSection()[0], "sub-7"); };
  const struct {
    const char* service;
    const char* method;
    std::vector<std::uint8_t> reply;
    std::string expected;
  } cases[] = {
      {"localstore", "delete", any_struct(1, 0, flag), "true"},
      {"localstore", "exists", any_struct(1, 0, flag), "true"},
      {"localstore", "list_keys", any_struct(0, 1, three_keys), R"(["b", "a", "b"])"},
      {"localstore", "delete_batch", any_struct(1, 0, max_count), "4294967295"},
      {"kvstore", "exists", any_struct(1, 0, flag), "true"},
      {"kvstore", "list_keys", any_struct(0, 1, three_keys), R"(["b", "a", "b"])"},
      {"kvstore", "batch_write", any_struct(1, 0, max_count), "4294967295"},
      {"kvstore", "watch", any_struct(0, 1, text), R"("sub-7")"},
      {"kvstore", "unwatch", any_struct(1, 0, flag), "true"},
      {"eventbus", "subscribe", any_struct(0, 1, text), R"("sub-7")"},
      {"blobstore", "put", reply<ipc::BlobStorePutResponse>([](auto r) { r.setChecksum("sha256:00ff"); }),
       R"("sha256:00ff")"},
      {"blobstore", "delete", any_struct(1, 0, flag), "true"},
      {"blobstore", "exists", any_struct(1, 0, flag), "true"},
      {"blobstore", "list_keys", any_struct(0, 1, three_keys), R"(["b", "a", "b"])"},
      {"assets", "read", reply<ipc::AssetReadResponse>([](auto r) {
         r.setData(capnp::Data::Reader(reinterpret_cast<const kj::byte*>("<html>"), 6));
       }),
       R"(b"<html>")"},
      {"assets", "exists", any_struct(1, 0, flag), "true"},
      {"assets", "list", any_struct(0, 1, three_keys), R"(["b", "a", "b"])"},
  };
  for (const auto& c : cases) {
    const Op op = value_op(c.service, c.method);
    EXPECT_EQ(describe(run_against(op, c.reply)), c.expected) << op.name();
  }
}

// The three stores' get replies share one layout: `found` at bit 0, the value at pointer 0.
TEST_F(FfiClients, GetTellsAMissingValueFromAnEmptyOne) {
  // Each get reply shape, tried on all three stores. With found off the result is none whatever
  // pointer 0 holds. With found on and a null pointer it is empty bytes.
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply;
    const char* expected;
  } replies[] = {
      {"found with value", any_struct(1, 1, [](auto s) { set_bit0(s); put_data(s.getPointerSection()[0], "abc"); }),
       R"(b"abc")"},
      {"found without value", any_struct(1, 0, [](auto s) { set_bit0(s); }), R"(b"")"},
      {"not found, with value", any_struct(1, 1, [](auto s) { put_data(s.getPointerSection()[0], "abc"); }), "none"},
      // The value is not read when the key is not found.
      {"not found, unreadable value", any_struct(1, 1, [](auto s) { put_wrong_kind(s.getPointerSection()[0]); }),
       "none"},
      {"no data section", any_struct(0, 1, [](auto s) { put_data(s.getPointerSection()[0], "abc"); }), "none"},
  };
  for (const char* service : {"localstore", "kvstore", "blobstore"}) {
    for (const auto& r : replies) {
      EXPECT_EQ(describe(run_against(value_op(service, "get"), r.reply)), r.expected) << service << ", " << r.name;
    }
  }
}

// The local store's and the key-value store's scan replies share one layout.
TEST_F(FfiClients, ScanPairsKeysWithValues) {
  using Build = std::function<void(capnp::AnyStruct::Builder)>;
  // Keys go to pointer 0 as texts and values to pointer 1 as data, in the given order.
  const auto lists = [](std::vector<std::string_view> keys, std::vector<std::string_view> values) -> Build {
    return [=](capnp::AnyStruct::Builder s) {
      put_texts(s.getPointerSection()[0], keys);
      auto list = s.getPointerSection()[1].initAs<capnp::List<capnp::Data>>(static_cast<capnp::uint>(values.size()));
      for (capnp::uint i = 0; i < list.size(); ++i)
        list.set(i, capnp::Data::Reader(reinterpret_cast<const kj::byte*>(values[i].data()), values[i].size()));
    };
  };
  // Pairs are made by position for as many keys as there are. Extra values are ignored, but fewer
  // values than keys is an error naming both counts.
  const struct {
    const char* name;
    Build build;
    std::string expected;
  } cases[] = {
      {"three and three", lists({"c", "a", "c"}, {"1", "2", "3"}), R"(["c"=b"1", "a"=b"2", "c"=b"3"])"},
      {"null value element",
       [](auto s) {
         // The value element stays null and reads as empty bytes.
         put_texts(s.getPointerSection()[0], {"a"});
         s.getPointerSection()[1].template initAs<capnp::List<capnp::Data>>(1);
       },
       R"(["a"=b""])"},
      // The third value is unreadable: only the first two may be read.
      {"more values than keys",
       [](auto s) {
         put_texts(s.getPointerSection()[0], {"a", "b"});
         // Three values for two keys; the third, of the wrong kind, must never be read.
         auto values = pointer_list(s.getPointerSection()[1], 3);
         put_data(values[0], "1");
         put_data(values[1], "2");
         put_wrong_kind(values[2]);
       },
       R"(["a"=b"1", "b"=b"2"])"},
      {"values but no keys", [](auto s) { put_texts(s.getPointerSection()[1], {"1"}); }, "[]"},
      {"fewer values than keys", lists({"a", "b", "c"}, {"1", "2"}),
       "error: [Internal] Scan reply has 3 keys but 2 values"},
      {"keys but no values", [](auto s) { put_texts(s.getPointerSection()[0], {"a"}); },
       "error: [Internal] Scan reply has 1 keys but 0 values"},
  };
  for (const char* service : {"localstore", "kvstore"}) {
    for (const auto& c : cases) {
      const Outcome out = run_against(value_op(service, "scan"), any_struct(0, 2, c.build));
      EXPECT_EQ(describe(out), c.expected) << service << ", " << c.name;
    }
    // A values list that is not a list fails even with no keys to pair it with.
    const Outcome out = run_against(value_op(service, "scan"),
                                    any_struct(0, 2, [](auto s) { put_wrong_kind(s.getPointerSection()[1]); }));
    ASSERT_FALSE(out.has_value()) << service;
    // The library's own text naming the list it expected, with no "Cap'n Proto" prefix put before
    // it.
    EXPECT_THAT(out.error().message, HasSubstr("non-list pointer where list pointer was expected")) << service;
    EXPECT_THAT(out.error().message, Not(StartsWith("Cap'n Proto"))) << service;
  }
}

TEST_F(FfiClients, ManyOperationsAtOnceEachGetTheirOwnReply) {
  // Each get is answered with its own key as the value, so a reply handed to the wrong call shows
  // as a mismatch.
  host.on("kvstore", "get", [](const RecordedCall& call) {
    // The root is read from a copy, since the handler receives the call as const.
    auto copy = call;
    const auto key = copy.root<ipc::KvGetRequest>().getKey();
    return FakeReply::ok(reply<ipc::KvGetResponse>([&](auto r) {
      r.setFound(true);
      r.setValue(capnp::Data::Reader(reinterpret_cast<const kj::byte*>(key.begin()), key.size()));
    }));
  });
  std::vector<std::string> keys;
  // Thirty-two keys, "key-0" to "key-31".
  for (int i = 0; i < 32; ++i) keys.push_back("key-" + std::to_string(i));
  std::vector<TaskHandle<Result<std::optional<Bytes>>>> tasks;
  // All gets are spawned before any is joined, so they are in flight together.
  for (const auto& key : keys) tasks.push_back(client_runtime()->spawn(kv.get(key)));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // join yields the task's outcome, which holds the get's Result; both layers must succeed
    // before the value is compared.
    auto joined = tasks[i].join();
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value());
    EXPECT_EQ(show(**joined), show(std::optional<Bytes>(Bytes(std::string_view(keys[i])))));
  }
  // One host call per get, none extra and none merged.
  EXPECT_EQ(host.call_count(), keys.size());
}

// ---------------------------------------------------------------------------
// Message bus

TEST_F(FfiClients, SendCarriesPriorityAsItsInMemoryByte) {
  // Each priority goes out as its in-memory byte: Low 1, the default 2, High 3, Critical 4.
  const struct {
    std::optional<MessagePriority> priority;  // none: as the default constructor leaves it
    std::uint8_t byte;
  } cases[] = {{MessagePriority::Low, 1}, {std::nullopt, 2}, {MessagePriority::High, 3}, {MessagePriority::Critical, 4}};
  for (const auto& c : cases) {
    host.reset();
    host.reply("messagebus", "send", FakeReply::empty());
    Message message = make_message("metrics.ready", "payload");
    if (c.priority) message.priority = *c.priority;
    ASSERT_EQ(describe(outcome_of(bus.send("sys", std::move(message)))), "ok");
    auto call = only_call();
    EXPECT_EQ(call.root<ipc::MessageBusSendRequest>().getPriority(), c.byte);
  }
}

TEST_F(FfiClients, SendCarriesEverythingButTheCorrelationId) {
  host.reply("messagebus", "send", FakeReply::empty());
  Message message = make_message("metrics.ready", "hello");
  // Every byte of this value differs, so it matches only if all eight arrive whole and in order.
  message.ttl_ms = 0x0102030405060708ull;
  message.correlation_id = "corr-5f1e";
  ASSERT_EQ(describe(outcome_of(bus.send("sys", std::move(message)))), "ok");
  auto call = only_call();
  const auto req = call.root<ipc::MessageBusSendRequest>();
  EXPECT_EQ(req.getTtlMs(), 0x0102030405060708ull);
  EXPECT_EQ(text_of(req.hasTarget(), req.getTarget()), "sys");
  EXPECT_EQ(text_of(req.hasTopic(), req.getTopic()), "metrics.ready");
  EXPECT_EQ(data_of(req.hasPayload(), req.getPayload()), "hello");
  EXPECT_FALSE(request_contains(call, "corr-5f1e"));
}

TEST_F(FfiClients, RequestCarriesOnlyTimeoutTargetTopicAndPayload) {
  // A zero time-out is sent as zero, not replaced by a default.
  for (const std::uint64_t timeout : {std::uint64_t{0}, std::uint64_t{30000}}) {
    host.reset();
    host.reply("messagebus", "request", FakeReply::ok(empty_struct()));
    Message message = make_message("sys.metrics", "");
    message.priority = MessagePriority::Critical;
    message.ttl_ms = 777;
    message.correlation_id = "corr-5f1e";
    ASSERT_TRUE(outcome_of(bus.request("sys", std::move(message), timeout)).has_value());
    auto call = only_call();
    const auto req = call.root<ipc::MessageBusRequestRequest>();
    EXPECT_EQ(req.getTimeoutMs(), timeout);
    EXPECT_EQ(text_of(req.hasTarget(), req.getTarget()), "sys");
    EXPECT_EQ(text_of(req.hasTopic(), req.getTopic()), "sys.metrics");
    EXPECT_EQ(data_of(req.hasPayload(), req.getPayload()), "");
    // One data word, holding the time-out: no room for priority or time to live.
    auto raw = call.root<capnp::AnyStruct>();
    // Eight bytes: one data word.
    EXPECT_EQ(raw.getDataSection().size(), 8u);
    // Three pointers: target, topic and payload.
    EXPECT_EQ(raw.getPointerSection().size(), 3u);
    EXPECT_FALSE(request_contains(call, "corr-5f1e"));
  }
}

// Priority and correlation id are set on the request, yet the reply shows Normal and an empty
// correlation id: neither carries over.
TEST_F(FfiClients, RequestReplyIsAFreshMessage) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply;
    const char* expected;
  } cases[] = {
      {"full reply", reply<ipc::MessageBusResponse>([](auto r) {
         r.setTopic("sys.metrics.reply");
         r.setPayload(capnp::Data::Reader(reinterpret_cast<const kj::byte*>("# HELP"), 6));
         r.setTtlMs(1500);
       }),
       R"(Message(topic="sys.metrics.reply" payload=b"# HELP" ttl=1500 corr="" Normal))"},
      {"topic only", any_struct(0, 1, [](auto s) { put_text(s.getPointerSection()[0], "t"); }),
       R"(Message(topic="t" payload=b"" ttl=0 corr="" Normal))"},
  };
  for (const auto& c : cases) {
    host.reset();
    host.reply("messagebus", "request", FakeReply::ok(c.reply));
    Message message = make_message("sys.metrics", "q");
    message.priority = MessagePriority::High;
    message.correlation_id = "corr-5f1e";
    EXPECT_EQ(describe(outcome_of(bus.request("sys", std::move(message), 5000))), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Local store

TEST_F(FfiClients, LocalStoreSetSendsKeyAndValue) {
  host.reply("localstore", "set", FakeReply::empty());
  // The value holds a NUL and 0xFF, so it must go out as data, by length.
  ASSERT_EQ(describe(outcome_of(local.set("metrics/snap/1", ByteVector{0, 0xFF, 7}))), "ok");
  auto call = only_call();
  const auto req = call.root<ipc::LocalStoreSetRequest>();
  EXPECT_EQ(text_of(req.hasKey(), req.getKey()), "metrics/snap/1");
  EXPECT_EQ(data_of(req.hasValue(), req.getValue()), std::string("\0\xFF\x07", 3));
}

// Keys and values go as two lists in the same order, an empty value included, and each batch is
// one call even when empty.
TEST_F(FfiClients, LocalStoreBatchesGoInOneCallAsParallelLists) {
  host.reply("localstore", "put_batch", FakeReply::empty());
  host.reply("localstore", "delete_batch", FakeReply::ok(empty_struct()));
  const std::vector<std::pair<std::string, ByteVector>> entries{{"b", {'2'}}, {"a", {}}, {"c", {'3', '3'}}};
  ASSERT_EQ(describe(outcome_of(local.put_batch(entries))), "ok");
  // The empty key goes out as is; the empty-struct reply reads as a count of 0.
  ASSERT_EQ(describe(outcome_of(local.delete_batch({"x", "", "y"}))), "0");
  ASSERT_EQ(describe(outcome_of(local.put_batch({}))), "ok");
  ASSERT_EQ(describe(outcome_of(local.delete_batch({}))), "0");

  // Four calls, in the order they were made.
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), 4u);
  {
    const auto req = calls[0].root<ipc::LocalStoreBatchPutRequest>();
    EXPECT_EQ(texts_of(req.getKeys()), (std::vector<std::string>{"b", "a", "c"}));
    ASSERT_EQ(req.getValues().size(), 3u);
    EXPECT_EQ(data_of(true, req.getValues()[0]), "2");
    EXPECT_EQ(data_of(true, req.getValues()[1]), "");
    EXPECT_EQ(data_of(true, req.getValues()[2]), "33");
  }
  {
    const auto req = calls[1].root<ipc::LocalStoreBatchDeleteRequest>();
    EXPECT_EQ(texts_of(req.getKeys()), (std::vector<std::string>{"x", "", "y"}));
  }
  {
    const auto req = calls[2].root<ipc::LocalStoreBatchPutRequest>();
    // An empty batch sends present, empty lists, not null pointers.
    EXPECT_TRUE(req.hasKeys());
    EXPECT_TRUE(req.hasValues());
    EXPECT_EQ(req.getKeys().size(), 0u);
    EXPECT_EQ(req.getValues().size(), 0u);
  }
  {
    const auto req = calls[3].root<ipc::LocalStoreBatchDeleteRequest>();
    EXPECT_TRUE(req.hasKeys());
    EXPECT_EQ(req.getKeys().size(), 0u);
  }
}

TEST_F(FfiClients, LocalStoreClearSendsAStructWithoutFields) {
  host.reply("localstore", "clear", FakeReply::empty());
  ASSERT_EQ(describe(outcome_of(local.clear())), "ok");
  auto call = only_call();
  const auto root = call.root<capnp::AnyStruct>();
  // Zero-sized data and pointer sections: the request carries no fields at all.
  EXPECT_EQ(root.getDataSection().size(), 0u);
  EXPECT_EQ(root.getPointerSection().size(), 0u);
}

// ---------------------------------------------------------------------------
// Key-value store

TEST_F(FfiClients, KvSetSendsKeyAndValue) {
  host.reply("kvstore", "set", FakeReply::empty());
  ASSERT_EQ(describe(outcome_of(kv.set("metrics/latest/node-1", Bytes(std::string_view("up 1"))))), "ok");
  auto call = only_call();
  const auto req = call.root<ipc::KvSetRequest>();
  EXPECT_EQ(text_of(req.hasKey(), req.getKey()), "metrics/latest/node-1");
  EXPECT_EQ(data_of(req.hasValue(), req.getValue()), "up 1");
}

// A nullopt value is a delete and empty Bytes is a write of an empty value; only isDelete tells
// them apart in the request.
TEST_F(FfiClients, KvBatchWriteTellsDeletesFromEmptyWrites) {
  host.reply("kvstore", "batch_write", FakeReply::ok(empty_struct()));
  std::vector<std::pair<std::string, std::optional<Bytes>>> ops;
  ops.emplace_back("a", Bytes(std::string_view("\x01")));
  ops.emplace_back("b", std::nullopt);
  ops.emplace_back("c", Bytes());
  ASSERT_EQ(describe(outcome_of(kv.batch_write(std::move(ops)))), "0");
  ASSERT_EQ(describe(outcome_of(kv.batch_write({}))), "0");

  auto calls = host.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto sent = calls[0].root<ipc::KvBatchWriteRequest>().getOps();
  ASSERT_EQ(sent.size(), 3u);
  const struct {
    const char* key;
    const char* value;
    bool is_delete;
  } expected[] = {{"a", "\x01", false}, {"b", "", true}, {"c", "", false}};
  for (capnp::uint i = 0; i < 3; ++i) {
    EXPECT_EQ(text_of(sent[i].hasKey(), sent[i].getKey()), expected[i].key) << i;
    // Present even when empty: the host sees a value, not a null pointer.
    EXPECT_EQ(data_of(sent[i].hasValue(), sent[i].getValue()), expected[i].value) << i;
    EXPECT_EQ(sent[i].getIsDelete(), expected[i].is_delete) << i;
  }
  const auto empty = calls[1].root<ipc::KvBatchWriteRequest>();
  // The empty batch still sends a present, empty ops list.
  EXPECT_TRUE(empty.hasOps());
  EXPECT_EQ(empty.getOps().size(), 0u);
}

TEST_F(FfiClients, KvWatchSendsAPresentEmptyTarget) {
  for (const std::string_view prefix : {std::string_view(""), std::string_view("config/")}) {
    host.reset();
    host.reply("kvstore", "watch", FakeReply::ok(empty_struct()));
    ASSERT_TRUE(outcome_of(kv.kv_watch(prefix)).has_value());
    auto call = only_call();
    const auto req = call.root<ipc::KvWatchRequest>();
    EXPECT_EQ(text_of(req.hasPrefix(), req.getPrefix()), std::string(prefix));
    // The target goes out as a present empty text, though kv_watch takes no argument for it.
    EXPECT_EQ(text_of(req.hasTarget(), req.getTarget()), "");
  }
}

TEST_F(FfiClients, KvPollKeepsPutsAndDeletesAndPassesOverOtherOperations) {
  // Sets a notification's key from raw bytes, plus its operation code.
  const auto notification = [](ipc::KvChangeNotification::Builder n, std::string_view key, std::uint8_t operation) {
    set_bytes(n.initKey(static_cast<capnp::uint>(key.size())), key);
    n.setOperation(operation);
  };
  // Operation 0 reads as Put and 1 as Delete; 2 and 255 are passed over.
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::string expected;
  } cases[] = {
      {"operations 0, 1, 2 and 255",
       reply<ipc::KvPollWatchResponse>([&](auto r) {
         auto events = r.initEvents(4);
         notification(events[0], "a", 0);
         events[0].setValue(capnp::Data::Reader(reinterpret_cast<const kj::byte*>("1"), 1));
         // An ill-formed subscription id does not fail the poll, so that field is not read.
         set_bytes(events[0].initSubscriptionId(static_cast<capnp::uint>(k_bad_text.size())), k_bad_text);
         notification(events[1], "b", 1);
         events[1].setValue(capnp::Data::Reader(reinterpret_cast<const kj::byte*>("x"), 1));
         notification(events[2], "c", 2);
         // Pointer 2 holds this event's value, of the wrong kind; the event is passed over, so the
         // value is never read.
         put_wrong_kind(capnp::AnyStruct::Builder(events[2]).getPointerSection()[2]);
         notification(events[3], "d", 255);
         // A passed-over event is dropped whatever its subscription id.
         events[3].setSubscriptionId("someone else's");
       }),
       R"([Put(a=b"1"), Delete(b)])"},
      // A delete's value is never read.
      {"delete with an unreadable value", reply<ipc::KvPollWatchResponse>([&](auto r) {
         auto events = r.initEvents(1);
         notification(events[0], "b", 1);
         put_wrong_kind(capnp::AnyStruct::Builder(events[0]).getPointerSection()[2]);
       }),
       "[Delete(b)]"},
      {"notification without a data section", any_struct(0, 1, [](auto s) {
         // One notification with no data section and three pointers. Its operation reads as 0, a
         // Put, with the key at pointer 1 and no value, hence empty bytes.
         auto events = s.getPointerSection()[0].initAsListOfAnyStruct(0, 3, 1);
         put_text(events[0].getPointerSection()[1], "k");
       }),
       R"([Put(k=b"")])"},
      {"empty list", reply<ipc::KvPollWatchResponse>([](auto r) { r.initEvents(0); }), "[]"},
      {"passed-over notification with a bad key", reply<ipc::KvPollWatchResponse>([&](auto r) {
         // This event's operation 2 would be passed over, yet its ill-formed key fails the whole
         // poll, so keys are checked before the operation filter.
         auto events = r.initEvents(2);
         notification(events[0], "a", 1);
         notification(events[1], k_bad_text, 2);
       }),
       "error: [Internal] Invalid UTF-8 in key: " + std::string(k_bad_sequence)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(run_against(value_op("kvstore", "poll"), c.reply)), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Event bus

TEST_F(FfiClients, PublishSendsOnlyTheCorrelationIdOfTheMetadata) {
  // Only a metadata entry keyed exactly "correlation_id" is sent, in its own field. The match is
  // case-sensitive, and without one the field is an empty text.
  const struct {
    const char* name;
    std::map<std::string, std::string> metadata;
    const char* correlation_id;
  } cases[] = {
      {"no metadata", {}, ""},
      {"correlation id and more", {{"correlation_id", "corr-77"}, {"trace", "trace-value-9"}}, "corr-77"},
      {"another letter case", {{"Correlation_Id", "corr-77"}}, ""},
  };
  for (const auto& c : cases) {
    host.reset();
    host.reply("eventbus", "publish", FakeReply::empty());
    Event event("node.up", Bytes());
    event.metadata = c.metadata;
    ASSERT_EQ(describe(outcome_of(events.publish(std::move(event)))), "ok") << c.name;
    auto call = only_call();
    const auto req = call.root<ipc::EventBusPublishRequest>();
    EXPECT_EQ(text_of(req.hasTopic(), req.getTopic()), "node.up") << c.name;
    EXPECT_EQ(data_of(req.hasPayload(), req.getPayload()), "") << c.name;
    EXPECT_EQ(text_of(req.hasCorrelationId(), req.getCorrelationId()), c.correlation_id) << c.name;
    // Neither the other entry's key nor its value appears anywhere in the request.
    EXPECT_FALSE(request_contains(call, "trace")) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Blob store

TEST_F(FfiClients, BlobPutSendsKeyAndData) {
  host.reply("blobstore", "put", FakeReply::ok(empty_struct()));
  ASSERT_TRUE(outcome_of(blobs.put("images/a.png", Bytes(std::string_view("\x89PNG")))).has_value());
  auto call = only_call();
  const auto req = call.root<ipc::BlobStorePutRequest>();
  EXPECT_EQ(text_of(req.hasKey(), req.getKey()), "images/a.png");
  // Binary data goes out unchanged, byte 0x89 included.
  EXPECT_EQ(data_of(req.hasData(), req.getData()), "\x89PNG");
}

// These three calls fail on the client side with fixed texts, and the host records no call.
TEST_F(FfiClients, BlobStreamingAndReplicationNeverReachTheHost) {
  EXPECT_EQ(describe(outcome_of(blobs.put_stream("k", {Bytes(std::string_view("x"))}))),
            "error: [Internal] BlobStore streaming not yet implemented");
  EXPECT_EQ(describe(outcome_of(blobs.get_stream("k"))), "error: [Internal] BlobStore streaming not yet implemented");
  EXPECT_EQ(describe(outcome_of(blobs.put_with_replication("k", Bytes(std::string_view("x")), 3))),
            "error: [Internal] BlobStore replication factor not yet implemented");
  EXPECT_EQ(host.call_count(), 0u);
}

}  // namespace
