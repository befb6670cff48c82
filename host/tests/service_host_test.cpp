// The host's services as a module sees them: every service driven through
// the SDK's own host-backed clients over the service table, plus the raw
// call's refusals, the buffer ledger, faults and concurrent callers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <capnp/message.h>
#include <qor/wire/ipc_services.capnp.h>

#include "qor/host/service_host.hpp"
#include "qor/sdk/ffi_clients.hpp"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/runtime.hpp"
#include "qor/sdk/utf8.hpp"

using namespace qor;
using host::CallStatus;
using host::ServiceHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

namespace ipc = qor::wire::ipc;

namespace {

constexpr std::string_view k_metrics_text = "# HELP up Whether up.\n# TYPE up gauge\nup 1\n";

// The SDK keeps one table per process; it forwards to whichever host the
// current test made.
std::atomic<ServiceHost*> g_host{nullptr};
ServiceVTable g_real{};

std::int32_t forward_call(void*, const std::uint8_t* s, std::size_t sl, const std::uint8_t* m, std::size_t ml,
                          const std::uint8_t* r, std::size_t rl, std::uint8_t** out, std::size_t* out_len) {
  // The context argument is ignored: the real entry point is given whichever host the current test
  // stored in g_host. A call made between tests would therefore reach a null host.
  return g_real.call_service(g_host.load(), s, sl, m, ml, r, rl, out, out_len);
}
void forward_free(std::uint8_t* p, std::size_t n) { g_real.free_response(p, n); }
void reserved() {}

// Copies the characters byte for byte. The Assets test uses it to make each asset's content equal
// to its own path.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Builds one Cap'n Proto request of type Record. The fill lambda sets its fields on the root
// builder, and the result is serialized with the SDK's own framing, so the raw-call tests send
// exactly what the clients would.
template <class Record, class Fill>
std::vector<std::uint8_t> request(Fill fill) {
  capnp::MallocMessageBuilder message;
  fill(message.initRoot<Record>());
  return sdk::capnp_serialize(message);
}

class Services : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One runtime with two workers serves every test in the suite. It lives until
    // TearDownTestSuite shuts it down.
    runtime_ = sdk::Runtime::create(sdk::RuntimeOptions{.worker_threads = 2});
    // Held in a function-local static, so the real table is captured and the forwarding table is
    // stored only once per process, even if the suite is set up again.
    static const bool stored = [] {
      // This host exists only to obtain the real entry points. Its context is never used, because
      // forward_call substitutes the current test's host.
      ServiceHost any([] { return std::expected<std::string, std::string>(""); });
      g_real = any.vtable(nullptr);
      ServiceVTable t{};
      t.abi_version = 1;
      t.call_service = &forward_call;
      t.free_response = &forward_free;
      t.reserved_callback = &reserved;
      // The SDK reports success as 0; anything else fails the whole suite.
      return sdk::store_service_vtable(&t) == 0;
    }();
    ASSERT_TRUE(stored);
  }
  static void TearDownTestSuite() {
    runtime_->shutdown();
    runtime_.reset();
  }

  void SetUp() override {
    // Each test gets a fresh host whose metrics source answers k_metrics_text. No store, watch or
    // subscription carries over between tests.
    host_ = std::make_unique<ServiceHost>([] { return std::expected<std::string, std::string>(k_metrics_text); });
    g_host = host_.get();
  }
  void TearDown() override {
    // The ledger check after every test: each reply buffer a client received must have come back
    // through free_response, with its original length.
    const auto stats = host_->buffer_stats();
    EXPECT_EQ(stats.outstanding(), 0u) << "reply buffers not given back";
    EXPECT_EQ(stats.length_mismatches, 0u);
    g_host = nullptr;
  }

  // Runs one client operation to its end; fails the test on an error.
  template <class T>
  T ok(sdk::Task<T> op) {
    auto result = runtime_->block_on(std::move(op));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    // On failure the test is already marked failed; a default T is returned so the remaining
    // checks still run. For void operations nothing is returned.
    if constexpr (!std::is_void_v<T>) return result ? std::move(*result) : T{};
  }
  template <class T>
  sdk::QorError err(sdk::Task<T> op) {
    auto result = runtime_->block_on(std::move(op));
    EXPECT_FALSE(result.has_value());
    // If the operation unexpectedly succeeded, an empty error is returned, so the message
    // comparison fails visibly instead of crashing.
    return result ? sdk::QorError{} : result.error();
  }

  // Shared by all tests of the fixture; the per-test host_ is not shared.
  static inline sdk::RuntimeHandle runtime_;
  std::unique_ptr<ServiceHost> host_;
};

TEST_F(Services, LocalStore) {
  sdk::FfiLocalStoreClient c;
  ok(c.set("b", {1, 2}));
  ok(c.set("a/1", {}));
  // Handed over out of order; the list at 119 shows keys come back sorted regardless.
  ok(c.put_batch({{"a/3", {3}}, {"a/2", {2}}}));

  EXPECT_EQ(ok(c.get("b")), std::optional<sdk::ByteVector>({1, 2}));
  // Found with an empty value is not the same as missing.
  EXPECT_EQ(ok(c.get("a/1")), std::optional<sdk::ByteVector>(sdk::ByteVector{}));
  EXPECT_EQ(ok(c.get("zz")), std::nullopt);
  EXPECT_TRUE(ok(c.exists("b")));
  EXPECT_FALSE(ok(c.exists("a")));  // a prefix is not a key
  EXPECT_THAT(ok(c.list_keys("a/")), ElementsAre("a/1", "a/2", "a/3"));
  EXPECT_THAT(ok(c.scan("a/")),
              ElementsAre(Pair("a/1", sdk::ByteVector{}), Pair("a/2", sdk::ByteVector{2}), Pair("a/3", sdk::ByteVector{3})));

  // Of the four keys, "a/9" was never stored and the second "a/1" is a duplicate. Only a/1 and a/2
  // are removed, so the count is 2.
  EXPECT_EQ(ok(c.delete_batch({"a/1", "a/9", "a/2", "a/1"})), 2u);  // only what was there
  EXPECT_TRUE(ok(c.del("b")));
  EXPECT_FALSE(ok(c.del("b")));
  // Reads the host's store directly, bypassing the client, to confirm the deletes really reached
  // the host.
  EXPECT_THAT(host_->local_keys(""), ElementsAre("a/3"));
  ok(c.clear());
  EXPECT_TRUE(ok(c.list_keys("")).empty());
}

TEST_F(Services, KeyValueStoreAndWatches) {
  sdk::FfiKvStoreClient c;
  // Registered before any write, so every later change under "k" is captured.
  const std::string watch = ok(c.kv_watch("k"));
  ok(c.set("k1", sdk::Bytes(std::string_view("v1"))));
  ok(c.set("other", sdk::Bytes(std::string_view("x"))));
  EXPECT_EQ(ok(c.get("k1")), std::optional(sdk::Bytes(std::string_view("v1"))));
  EXPECT_EQ(ok(c.get("nope")), std::nullopt);
  EXPECT_TRUE(ok(c.exists("other")));
  // A nullopt value deletes the key. The count 2 covers both the put of k2 and the delete of k1.
  EXPECT_EQ(ok(c.batch_write({{"k2", sdk::Bytes(std::string_view("v2"))}, {"k1", std::nullopt}})), 2u);
  EXPECT_THAT(ok(c.list_keys("")), ElementsAre("k2", "other"));
  // The prefix "k" selects k2 only: "other" is outside it and k1 is gone.
  EXPECT_THAT(ok(c.scan("k")), ElementsAre(Pair("k2", sdk::Bytes(std::string_view("v2")))));
  ok(c.del("missing"));  // deleting nothing is no change: no event

  // Only the changes under the watched prefix, in order, each delivered once.
  using E = sdk::KvChangeEvent;
  EXPECT_THAT(ok(c.kv_poll(watch)),
              ElementsAre(E{E::Put{"k1", sdk::Bytes(std::string_view("v1"))}},
                          E{E::Put{"k2", sdk::Bytes(std::string_view("v2"))}}, E{E::Delete{"k1"}}));
  EXPECT_TRUE(ok(c.kv_poll(watch)).empty());
  EXPECT_TRUE(ok(c.kv_unwatch(watch)));
  EXPECT_FALSE(ok(c.kv_unwatch(watch)));
  // The SDK client prefixes every host refusal with "FFI service call failed: ", so the host's own
  // text follows it.
  EXPECT_EQ(err(c.kv_poll(watch)).message, "FFI service call failed: no key-value watch '" + watch + "'");
  // Checks through the host that the kv writes landed, independent of the client.
  EXPECT_EQ(host_->kv_get("k2"), std::optional(bytes("v2")));
}

TEST_F(Services, BlobStore) {
  sdk::FfiBlobStoreClient c;
  const std::string sum1 = ok(c.put("img/a", sdk::Bytes(std::string_view("aaa"))));
  const std::string sum2 = ok(c.put("img/b", sdk::Bytes(std::string_view("bbb"))));
  EXPECT_THAT(sum1, StartsWith("fnv1a64:"));
  EXPECT_NE(sum1, sum2);
  // The checksum depends only on the content: the same bytes under another key give the same sum.
  EXPECT_EQ(ok(c.put("copy", sdk::Bytes(std::string_view("aaa")))), sum1);
  EXPECT_EQ(ok(c.get("img/a")), std::optional(sdk::Bytes(std::string_view("aaa"))));
  EXPECT_EQ(ok(c.get("img/zz")), std::nullopt);
  EXPECT_THAT(ok(c.list_keys("img/")), ElementsAre("img/a", "img/b"));
  EXPECT_TRUE(ok(c.del("img/a")));
  EXPECT_FALSE(ok(c.del("img/a")));
  EXPECT_FALSE(ok(c.exists("img/a")));
}

TEST_F(Services, Assets) {
  for (const char* path : {"web/index.html", "web/css/a.css", "web/css/b.css", "web.txt", "readme"}) {
    // Each asset's content is its own path, so a read can be checked against the name it asked
    // for.
    host_->put_asset(path, bytes(path));
  }
  sdk::FfiAssetResolverClient c;
  EXPECT_EQ(ok(c.read("web/css/a.css")), sdk::Bytes(std::string_view("web/css/a.css")));
  EXPECT_TRUE(ok(c.read("missing")).empty());  // no found flag: missing reads as empty
  EXPECT_TRUE(ok(c.exists("readme")));
  // A directory that holds assets is not itself an asset.
  EXPECT_FALSE(ok(c.exists("web")));

  struct Case {
    const char* directory;
    std::vector<std::string> names;
  };
  // "web" and "web/" list the same. A subdirectory appears once with a trailing slash. At the
  // root, "web.txt" sorts before "web/" because '.' is 0x2E and '/' is 0x2F. An unknown directory
  // lists nothing rather than failing.
  for (const Case& k : {Case{"web", {"css/", "index.html"}}, Case{"web/", {"css/", "index.html"}},
                        Case{"", {"readme", "web.txt", "web/"}}, Case{"web/css", {"a.css", "b.css"}},
                        Case{"nothing", {}}}) {
    EXPECT_EQ(ok(c.list(k.directory)), k.names) << "directory '" << k.directory << "'";
  }
}

TEST_F(Services, EventBus) {
  sdk::FfiEventBusClient c;
  // The correlation_id metadata entry surfaces as the published event's correlation_id field at
  // 198.
  ok(c.publish(sdk::Event("orders.created", sdk::Bytes(std::string_view("{}"))).with_metadata("correlation_id", "c-1")));
  const auto events = host_->published_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "orders.created");
  EXPECT_EQ(events[0].correlation_id, "c-1");
  EXPECT_EQ(text(events[0].payload), "{}");

  const std::string a = ok(c.subscribe("orders.*"));
  const std::string b = ok(c.subscribe("orders.*"));
  // Two subscriptions to the same pattern get distinct ids, so each can be dropped on its own.
  EXPECT_NE(a, b);
  ok(c.unsubscribe(a));
  EXPECT_EQ(err(c.unsubscribe(a)).message, "FFI service call failed: no event subscription '" + a + "'");
}

TEST_F(Services, MessageBusSysTarget) {
  sdk::FfiMessageBusClient c;
  // The "sys" target answers "sys.metrics" by calling the host's metrics source; the reply payload
  // is its text verbatim.
  const auto metrics = ok(c.request("sys", sdk::Message("sys.metrics", {}), 5000));
  EXPECT_EQ(metrics.payload.as_string_view(), k_metrics_text);

  const std::string doc =
      R"({"description":"d","required_capability":"http.endpoint","topic_pattern":"http.endpoint.GET./m"})";
  ok(c.request("sys", sdk::Message("sys.endpoints.register", sdk::Bytes(std::string_view(doc))), 5000));
  const auto endpoints = host_->endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].topic_pattern, "http.endpoint.GET./m");
  EXPECT_EQ(endpoints[0].required_capability, "http.endpoint");
  EXPECT_EQ(endpoints[0].description, "d");

  struct Case {
    const char* target;
    const char* topic;
    const char* payload;
    const char* error;
  };
  for (const Case& k : {
           Case{"sys", "sys.endpoints.register", "not json", "sys.endpoints.register: the payload is not a JSON object"},
           Case{"sys", "sys.endpoints.register", "[1]", "sys.endpoints.register: the payload is not a JSON object"},
           Case{"sys", "sys.endpoints.register", R"({"topic_pattern":7})",
                "sys.endpoints.register: \"topic_pattern\" must be a non-empty string"},
           Case{"sys", "sys.nothing", "", "target 'sys' does not answer topic 'sys.nothing'"},
           Case{"gantrel", "sys.metrics", "", "no receiver for target 'gantrel'"},
       }) {
    // A 10 ms timeout is enough because every case is refused at once rather than waited on.
    EXPECT_EQ(err(c.request(k.target, sdk::Message(k.topic, sdk::Bytes(std::string_view(k.payload))), 10)).message,
              std::string("FFI service call failed: ") + k.error)
        << k.target << " " << k.topic << " " << k.payload;
  }
  EXPECT_EQ(host_->endpoints().size(), 1u);  // refused registrations are not recorded

  // Replaces the source mid-test. The failure text reaches the module prefixed with the topic, as
  // the next check shows.
  host_->set_metrics_source([] { return std::expected<std::string, std::string>(std::unexpected("procfs gone")); });
  EXPECT_EQ(err(c.request("sys", sdk::Message("sys.metrics", {}), 5000)).message,
            "FFI service call failed: sys.metrics: procfs gone");

  ok(c.send("audit", sdk::Message("a.b", sdk::Bytes(std::string_view("p")))
                         .with_priority(sdk::MessagePriority::Critical)
                         .with_ttl(std::chrono::milliseconds(250))));
  const auto sent = host_->sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "audit");
  EXPECT_EQ(sent[0].topic, "a.b");
  // Per this expectation, MessagePriority::Critical crosses the wire as 4, and the TTL arrives in
  // milliseconds.
  EXPECT_EQ(sent[0].priority, 4);
  EXPECT_EQ(sent[0].ttl_ms, 250u);
}

TEST_F(Services, Registry) {
  // The third capability list does not appear in get_capabilities' reply; see 282.
  sdk::ModuleInfo alpha{"alpha", "1.0", {"metrics", "x"}, {{"metrics.query", "http.endpoint"}, {"messaging.request"}, {"e"}}};
  sdk::ModuleInfo beta{"beta", "2.1", {"x"}, {{"storage"}, {}, {}}};
  host_->register_module("m-alpha", alpha);
  host_->register_module("m-beta", beta);

  sdk::FfiModuleRegistryClient c;
  // The JSON replies go through the SDK's strict reader, so their shape is checked too.
  EXPECT_THAT(ok(c.find_by_tag("metrics")), ElementsAre(alpha));
  // Both modules carry tag "x"; they come back in registration order, alpha then beta.
  EXPECT_THAT(ok(c.find_by_tag("x")), ElementsAre(alpha, beta));
  EXPECT_TRUE(ok(c.find_by_tag("none")).empty());
  EXPECT_EQ(ok(c.get_module("m-beta")), std::optional(beta));
  EXPECT_EQ(ok(c.get_module("m-none")), std::nullopt);
  EXPECT_THAT(ok(c.list_modules()), ElementsAre("m-alpha", "m-beta"));
  // A trailing ".*" matches by prefix, so "metrics.*" finds the provider of "metrics.query".
  EXPECT_THAT(ok(c.find_providers("metrics.*")), ElementsAre("m-alpha"));
  EXPECT_THAT(ok(c.find_providers("storage")), ElementsAre("m-beta"));
  EXPECT_TRUE(ok(c.find_providers("metrics")).empty());  // no wildcard: whole names only

  const auto meta = ok(c.get_metadata("m-alpha"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, "alpha");
  EXPECT_EQ(meta->version, "1.0");
  EXPECT_THAT(meta->tags, ElementsAre("metrics", "x"));
  EXPECT_EQ(ok(c.get_metadata("m-none")), std::nullopt);
  EXPECT_EQ(ok(c.get_capabilities("m-alpha")),
            std::optional(nlohmann::json::parse(R"({"provides":["metrics.query","http.endpoint"],"requires":["messaging.request"]})")));
  EXPECT_EQ(ok(c.get_capabilities("m-none")), std::nullopt);
}

TEST_F(Services, FaultsPassThroughAsTheModulesError) {
  sdk::FfiLocalStoreClient c;
  // The fault is keyed by service and method name, so list_keys on the same client is unaffected.
  host_->fail_method("localstore", "scan", "disk on fire");
  EXPECT_EQ(err(c.scan("a")).message, "FFI service call failed: disk on fire");
  ok(c.list_keys("a"));  // only that method
  host_->clear_faults();
  ok(c.scan("a"));
}

// ---- the raw call, without the SDK in between ----

TEST(ServiceCall, RefusalsSayWhy) {
  // Calls host.call directly; no vtable, SDK client or runtime is involved.
  ServiceHost host([] { return std::expected<std::string, std::string>("up 1\n"); });
  const auto get_a = request<ipc::LocalStoreGetRequest>([](auto r) { r.setKey("a"); });
  auto with_segment_words = [&](std::uint32_t words) {
    auto b = get_a;
    // Overwrites bytes 4 to 7 little-endian. In the standard Cap'n Proto frame these hold the
    // first segment's size in words, so the segment claims far more bytes than the buffer has.
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(words >> (8 * i));
    return b;
  };
  const std::vector<std::uint8_t> bad_key = [] {
    capnp::MallocMessageBuilder m;
    auto key = m.initRoot<ipc::LocalStoreGetRequest>().initKey(2);
    // These two bytes are not valid UTF-8, which produces the "Invalid UTF-8 in key" refusal in
    // the table below.
    key[0] = static_cast<char>(0xC3);
    key[1] = '(';
    return sdk::capnp_serialize(m);
  }();
  // A segment count word of 0xFFFFFFFF, which the library's reader would wrap
  // to zero and then read the rest as a message all the same.
  const std::vector<std::uint8_t> wrapped_set = [] {
    auto b = request<ipc::LocalStoreSetRequest>([](auto r) { r.setKey("wrapped"); });
    // In the standard frame the first four bytes hold segment count minus one. The expected
    // refusal shows that adding one gives 4294967296 rather than wrapping to 0, which is then
    // refused against the 512 limit.
    std::fill_n(b.begin(), 4, std::uint8_t{0xFF});
    return b;
  }();
  // A root that is a list where a struct belongs.
  const std::vector<std::uint8_t> list_root = [] {
    capnp::MallocMessageBuilder m;
    // A well-formed message whose root pointer is a text list, so only the reader's type check can
    // refuse it.
    m.getRoot<capnp::AnyPointer>().initAs<capnp::List<capnp::Text>>(1).set(0, "x");
    return sdk::capnp_serialize(m);
  }();

  struct Case {
    const char* name;
    std::string service;
    std::string method;
    std::vector<std::uint8_t> request;
    CallStatus status;
    std::string text;
  };
  const Case cases[] = {
      {"unknown service", "nosuch", "get", get_a, CallStatus::UnknownService, "unknown service 'nosuch' (this host serves: assets, blobstore, eventbus, kvstore, localstore, messagebus, registry)"},
      {"service name not UTF-8", "local\xFFstore", "get", get_a, CallStatus::UnknownService, "unknown service 'local\xEF\xBF\xBDstore'"},
      {"unknown method", "localstore", "fetch", get_a, CallStatus::UnknownMethod, "service 'localstore' has no method 'fetch' (it has: clear, delete, delete_batch, exists, get, list_keys, put_batch, scan, set)"},
      {"method of another service", "kvstore", "put_batch", get_a, CallStatus::UnknownMethod, "service 'kvstore' has no method 'put_batch'"},
      {"empty request", "localstore", "get", {}, CallStatus::BadRequest, "Failed to read 'localstore.get' request: 0 bytes is not a whole, non-empty number of words"},
      {"cut short", "localstore", "get", {0, 0, 0}, CallStatus::BadRequest, "Failed to read 'localstore.get' request: 3 bytes"},
      {"segment beyond the bytes", "localstore", "get", with_segment_words(1000), CallStatus::BadRequest, "Failed to read 'localstore.get' request: "},
      {"list where the record belongs", "localstore", "get", list_root, CallStatus::BadRequest, "Failed to read 'localstore.get' request: "},
      {"key not UTF-8", "localstore", "get", bad_key, CallStatus::BadRequest, "Failed to read 'localstore.get' request: Invalid UTF-8 in key: invalid utf-8 sequence of 1 bytes from index 0"},
      {"wrapped segment count", "localstore", "set", wrapped_set, CallStatus::BadRequest, "Failed to read 'localstore.set' request: expected segmentCount < 512 [4294967296 < 512]; Message has too many segments."},
  };
  for (const auto& c : cases) {
    const auto result = host.call(c.service, c.method, c.request);
    EXPECT_EQ(result.status, c.status) << c.name;
    // Matched as a prefix, so cases whose library message may vary pin only the host's own
    // lead-in.
    EXPECT_THAT(text(result.reply), StartsWith(c.text)) << c.name;
    // Even when a service name holds an invalid byte, the refusal text is valid UTF-8; the "not
    // UTF-8" case shows that byte replaced.
    EXPECT_TRUE(sdk::is_utf8(text(result.reply))) << c.name;
  }
  // A refused call changes nothing and still counts as a call of a known method.
  EXPECT_TRUE(host.local_keys("").empty());
  // The five cases that reached localstore.get all count: empty, cut short, segment beyond, list
  // root, and bad key. The unknown service, unknown method and wrong-service cases do not, and the
  // wrapped case called "set".
  EXPECT_EQ(host.call_count("localstore", "get"), 5u);
}

TEST(ServiceCall, EveryBufferIsAccountedFor) {
  ServiceHost host([] { return std::expected<std::string, std::string>("up 1\n"); });
  // The table's host_context points at this host, so calls go straight to it with no forwarding.
  const ServiceVTable t = host.vtable(nullptr);
  auto call = [&](std::string_view service, std::string_view method, const std::vector<std::uint8_t>& req) {
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(1);  // the host must reset both
    std::size_t len = 99;
    const auto code = t.call_service(t.host_context, reinterpret_cast<const std::uint8_t*>(service.data()),
                                     service.size(), reinterpret_cast<const std::uint8_t*>(method.data()),
                                     method.size(), req.data(), req.size(), &out, &len);
    return std::tuple{code, out, len};
  };
  const auto set = request<ipc::LocalStoreSetRequest>([](auto r) { r.setKey("k"); });
  const auto get = request<ipc::LocalStoreGetRequest>([](auto r) { r.setKey("k"); });

  // "set" of the kv store has no reply record: no buffer at all.
  auto [code0, none, none_len] = call("kvstore", "set", request<ipc::KvSetRequest>([](auto r) { r.setKey("k"); }));
  // Success is 0. With no reply record, the host sets the output pointer to null and the length to
  // 0.
  EXPECT_EQ(code0, 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(none_len, 0u);

  auto [code1, reply, reply_len] = call("localstore", "set", set);
  EXPECT_EQ(code1, 0);
  auto [code2, refusal, refusal_len] = call("nosuch", "x", get);
  EXPECT_EQ(code2, static_cast<std::int32_t>(CallStatus::UnknownService));
  // Refusals are delivered in host buffers and must be freed like replies.
  ASSERT_NE(refusal, nullptr);  // the reason comes in a buffer too
  auto [code3, found, found_len] = call("localstore", "get", get);
  EXPECT_EQ(code3, 0);
  // Three buffers are live: the localstore set reply, the refusal and the get reply. The kv set
  // gave none.
  EXPECT_EQ(host.buffer_stats().outstanding(), 3u);

  const auto strays = ServiceHost::stray_frees();
  t.free_response(reply, reply_len);
  t.free_response(refusal, refusal_len);
  // A mismatched length still releases the buffer and counts it as freed, but raises
  // length_mismatches.
  t.free_response(found, found_len + 1);  // wrong length: still released, and counted
  t.free_response(found, found_len);      // twice: refused, not released again
  std::uint8_t foreign = 0;
  t.free_response(&foreign, 1);
  // A null pointer with length 0 is ignored: the stray count below rises by 2, for the double free
  // and the foreign pointer, not 3.
  t.free_response(nullptr, 0);

  const auto stats = host.buffer_stats();
  // handed_out and freed agree at 3, so outstanding() is back to zero despite the bad frees.
  EXPECT_EQ(stats.handed_out, 3u);
  EXPECT_EQ(stats.freed, 3u);
  EXPECT_EQ(stats.length_mismatches, 1u);
  EXPECT_EQ(ServiceHost::stray_frees() - strays, 2u);
}

TEST(ServiceCall, ManyThreadsAtOnce) {
  ServiceHost host([] { return std::expected<std::string, std::string>("up 1\n"); });
  const ServiceVTable t = host.vtable(nullptr);
  constexpr int k_threads = 6;
  constexpr int k_rounds = 150;
  std::atomic<int> failures{0};
  auto worker = [&](int id) {
    auto one = [&](std::string_view service, std::string_view method, const std::vector<std::uint8_t>& req) {
      std::uint8_t* out = nullptr;
      std::size_t len = 0;
      const auto code = t.call_service(t.host_context, reinterpret_cast<const std::uint8_t*>(service.data()),
                                       service.size(), reinterpret_cast<const std::uint8_t*>(method.data()),
                                       method.size(), req.data(), req.size(), &out, &len);
      // Each call resets out and len itself. For kv set the host leaves them null and 0, and
      // freeing that pair is a no-op, as EveryBufferIsAccountedFor shows.
      if (code != 0) failures.fetch_add(1);
      t.free_response(out, len);
    };
    for (int i = 0; i < k_rounds; ++i) {
      const std::string key = "t" + std::to_string(id) + "/" + std::to_string(i);
      one("localstore", "set", request<ipc::LocalStoreSetRequest>([&](auto r) { r.setKey(key); }));
      one("kvstore", "set", request<ipc::KvSetRequest>([&](auto r) { r.setKey(key); }));
      // The scan reads "t" keys while other threads are writing them. Its reply size varies, and
      // only its success and buffer are checked.
      one("localstore", "scan", request<ipc::LocalStoreScanRequest>([&](auto r) { r.setPrefix("t"); }));
      one("messagebus", "request", request<ipc::MessageBusRequestRequest>([](auto r) {
            r.setTarget("sys");
            r.setTopic("sys.metrics");
          }));
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; ++i) threads.emplace_back(worker, i);
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  // Every thread writes distinct keys "t<id>/<round>", so 6 × 150 = 900 keys must exist with none
  // lost.
  EXPECT_EQ(host.local_keys("t").size(), static_cast<std::size_t>(k_threads * k_rounds));
  EXPECT_EQ(host.call_count("messagebus", "request"), static_cast<std::uint64_t>(k_threads * k_rounds));
  const auto stats = host.buffer_stats();
  EXPECT_EQ(stats.outstanding(), 0u);
  // Three of the four calls per round return a buffer, so 3 × 6 × 150 = 2700 buffers are handed
  // out.
  EXPECT_EQ(stats.handed_out, static_cast<std::uint64_t>(3 * k_threads * k_rounds));  // kv "set" has no reply
}

TEST(ServiceCall, DelayedCallsEndWhenReleased) {
  ServiceHost host([] { return std::expected<std::string, std::string>("up 1\n"); });
  // An hour is far longer than the test runs, so the call can only end through release_delays.
  host.delay_method("localstore", "set", std::chrono::hours(1));
  const auto set = request<ipc::LocalStoreSetRequest>([](auto r) { r.setKey("slow"); });
  std::thread caller([&] { EXPECT_EQ(host.call("localstore", "set", set).status, CallStatus::Ok); });
  while (host.calls_in_flight("localstore", "set") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // While the call is held, its write has not happened, so the delay sits before the store is
  // touched.
  EXPECT_FALSE(host.local_get("slow").has_value());  // not answered yet
  // Wakes the held call. The join below would otherwise wait for the full hour.
  host.release_delays();
  caller.join();
  EXPECT_TRUE(host.local_get("slow").has_value());
  // The in-flight counter drops back to zero once the released call returns.
  EXPECT_EQ(host.calls_in_flight("localstore", "set"), 0u);
  // Once released, later calls are not held either.
  EXPECT_EQ(host.call("localstore", "set", set).status, CallStatus::Ok);
}

}  // namespace
