// The metrics module object driven directly: configuration, init, queries,
// start-up and shutdown, against in-memory services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_services.hpp"
#include "metrics_module.hpp"
#include "qor/sdk/conversions.hpp"

using namespace qor;
using namespace qor::metrics;
using namespace qor::metrics::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Services {
  std::shared_ptr<FakeMessageBus> bus = std::make_shared<FakeMessageBus>();
  std::shared_ptr<FakeLocalStore> store = std::make_shared<FakeLocalStore>();
  std::shared_ptr<FakeKvStore> kv = std::make_shared<FakeKvStore>();
  sdk::RuntimeHandle runtime = sdk::Runtime::create(2);

  sdk::ModuleContext context(std::string id = "node-1", json config = json::object(), bool bus_too = true,
                             bool store_too = true, bool kv_too = true, bool runtime_too = true) const {
    sdk::ModuleContext c(std::move(id));
    c.config = std::move(config);
    if (bus_too) c.message_bus = bus;
    if (store_too) c.local_store = store;
    if (kv_too) c.kv_store = kv;
    if (runtime_too) c.runtime_handle = runtime;
    return c;
  }
  ~Services() { runtime->shutdown(); }
};

sdk::Result<sdk::Response> ask(MetricsModule& module, std::string topic, std::string payload = "",
                               std::string correlation_id = "cid-1") {
  sdk::Message m(std::move(topic), sdk::Bytes(std::string_view(payload)));
  m.correlation_id = std::move(correlation_id);
  return module.handle(std::move(m), sdk::RequestContext("test"));
}

std::string reply_text(const sdk::Result<sdk::Response>& r) {
  if (!r) return "error: " + r.error().to_string();
  const auto* reply = r->get_if<sdk::Response::Reply>();
  return reply ? std::string(reply->message.payload.as_string_view()) : "not a reply";
}

}  // namespace

// Each case runs init on a fresh module and checks two things: the config it ends up holding, and
// the warning log. When the config cannot be read, init still succeeds and the whole config falls
// back to the defaults. In "one bad member discards the rest", the valid interval 10 is lost along
// with the bad boolean. A key that differs only in letter case counts as unknown and is dropped
// without a warning. The array form fills members by position, so [10,120] sets the interval and
// then the retention.
TEST(MetricsConfigReading, Table) {
  struct Case {
    const char* name;
    json config;
    std::optional<std::string> warning;  // the read error, when the defaults are taken
    MetricsConfig expected;
  };
  const MetricsConfig d;
  // Copies the defaults and applies one change, so an expected config differs from the defaults
  // only in the members it names.
  auto with = [d](auto change) {
    MetricsConfig c = d;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"empty object", json::object(), std::nullopt, d},
      {"unknown key only", {{"Snapshot_interval_secs", 10}}, std::nullopt, d},
      {"inclusive limits", {{"snapshot_interval_secs", 5}, {"retention_secs", 60}}, std::nullopt,
       with([](MetricsConfig& c) { c.snapshot_interval_secs = 5; c.retention_secs = 60; })},
      {"all four", {{"snapshot_interval_secs", 7}, {"retention_secs", 70}, {"endpoint_path", ""}, {"kv_sync_enabled", false}},
       std::nullopt, MetricsConfig{7, 70, "", false}},
      {"one bad member discards the rest", {{"snapshot_interval_secs", 10}, {"kv_sync_enabled", "yes"}},
       "invalid type: string \"yes\", expected a boolean", d},
      {"float interval", {{"snapshot_interval_secs", 30.0}}, "invalid type: floating point `30.0`, expected u64", d},
      {"negative interval", {{"snapshot_interval_secs", -1}}, "invalid value: integer `-1`, expected u64", d},
      {"null member", {{"endpoint_path", nullptr}}, "invalid type: null, expected a string", d},
      {"array form", json::array({10, 120}), std::nullopt,
       with([](MetricsConfig& c) { c.snapshot_interval_secs = 10; c.retention_secs = 120; })},
      {"empty array", json::array(), std::nullopt, d},
      {"array too long", json::array({10, 120, "/p", true, 1}), "invalid length 5, expected fewer elements in array", d},
      {"null", nullptr, "invalid type: null, expected struct MetricsConfig", d},
      {"number", 5, "invalid type: integer `5`, expected struct MetricsConfig", d},
      {"string", "x", "invalid type: string \"x\", expected struct MetricsConfig", d},
  };
  // One set of fakes serves every case. Each case gets its own module and LogCapture, so a warning
  // from one case cannot be counted in another.
  Services s;
  for (const auto& c : cases) {
    LogCapture logs;
    MetricsModule module;
    auto result = module.init(s.context("m", c.config));
    // Even an unreadable config must not fail init. Only the out-of-range checks in the next test
    // fail it.
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    EXPECT_EQ(module.config(), c.expected) << c.name;
    // The warning is found by its message text. Its "error" field carries the reader's message
    // word for word.
    const auto warnings = logs.with_message("Invalid metrics config, using defaults");
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(*warnings[0].field("error"), *c.warning) << c.name;
      EXPECT_EQ(warnings[0].level, sdk::LogLevel::Warn);
      EXPECT_EQ(warnings[0].target, "qor_metrics");
    } else {
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
  }
}

// Init checks the bus first, then the snapshot interval, then the retention, and reports only the
// first failure. Whatever it stored before failing stays on the module.
TEST(MetricsInit, ChecksInOrderAndKeepsWhatItStored) {
  Services s;
  struct Case {
    const char* name;
    json config;
    bool bus;
    sdk::ErrorCode code;
    const char* message;
  };
  // In the first case the interval 1 is below its limit, but the missing bus is reported instead.
  // In the second case both limits fail, and only the interval is named.
  const Case cases[] = {
      {"no bus wins over a bad interval", {{"snapshot_interval_secs", 1}}, false, sdk::ErrorCode::Init,
       "MessageBus required \xE2\x80\x94 declare messaging.request capability"},
      {"interval before retention", {{"snapshot_interval_secs", 4}, {"retention_secs", 1}}, true,
       sdk::ErrorCode::Configuration, "snapshot_interval_secs must be >= 5"},
      {"retention", {{"retention_secs", 59}}, true, sdk::ErrorCode::Configuration, "retention_secs must be >= 60"},
  };
  for (const auto& c : cases) {
    MetricsModule module;
    auto result = module.init(s.context("kept-id", c.config, c.bus));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), sdk::QorError(c.code, c.message)) << c.name;
    // The module id is recorded before any check, so it survives every failure.
    EXPECT_EQ(module.module_id(), "kept-id") << c.name;
  }
  // A failed limit keeps the out-of-range value and the clients: queries still work.
  MetricsModule module;
  // The interval 4 fails its check, but the config and the service clients have already been
  // stored. The retention stays at its default, and a current-metrics query still reaches the fake
  // bus.
  ASSERT_FALSE(module.init(s.context("m", {{"snapshot_interval_secs", 4}})).has_value());
  EXPECT_EQ(module.config().snapshot_interval_secs, 4u);
  EXPECT_EQ(module.config().retention_secs, 3600u);
  EXPECT_EQ(reply_text(ask(module, "metrics.query.current")), FakeMessageBus::k_default_metrics_text);
}

// Metadata is a constant that init and shutdown leave alone. Health follows whether a bus is held:
// unhealthy before init, healthy after a successful init, unhealthy again once shutdown has
// dropped the bus.
TEST(MetricsModuleBasics, MetadataAndHealth) {
  Services s;
  MetricsModule module;
  const auto before = module.metadata();
  EXPECT_EQ(before.to_json(),
            R"({"name":"qor-metrics","version":"2.0.6","description":"Prometheus exporter and historical metrics )"
            R"(archive for QOR clusters","author":"QOR Team","runtime":"Native","health_check":null,)"
            R"("tags":["metrics","observability","prometheus"]})");
  EXPECT_EQ(module.health_check(), sdk::HealthStatus::unhealthy("MessageBus not available"));
  ASSERT_TRUE(module.init(s.context()).has_value());
  EXPECT_EQ(module.health_check(), sdk::HealthStatus::healthy());
  EXPECT_EQ(module.metadata(), before);
  ASSERT_TRUE(module.shutdown().has_value());
  EXPECT_EQ(module.health_check(), sdk::HealthStatus::unhealthy("MessageBus not available"));
  EXPECT_EQ(module.metadata(), before);
}

// Before any init, handle fails with "runtime_handle required". That check comes before readiness
// and before topic routing.
TEST(MetricsRouting, TopicsAndStates) {
  Services s;
  MetricsModule module;
  EXPECT_EQ(ask(module, "metrics.query.current").error(), sdk::QorError::init_failed("runtime_handle required"));

  // A runtime but no bus: every topic is "Module not ready".
  ASSERT_FALSE(module.init(s.context("m", json::object(), /*bus_too=*/false)).has_value());
  EXPECT_EQ(ask(module, "no.such.topic").error(),
            sdk::QorError(sdk::ErrorCode::ServiceUnavailable, "Module not ready"));

  // A second init on the same module, this time with every service, makes it ready.
  ASSERT_TRUE(module.init(s.context()).has_value());
  struct Case {
    const char* topic;
    std::optional<std::string> error;  // none: answered with the metrics text
  };
  // Topic matching is case-sensitive. Every topic with the "http.endpoint." prefix, including one
  // with nothing after the dot, is served like a current query. The bare "http.endpoint" and the
  // reply topic itself are unknown.
  const Case cases[] = {
      {"metrics.query.current", std::nullopt},
      {"http.endpoint.GET./api/v1/metrics", std::nullopt},
      {"http.endpoint.", std::nullopt},
      {"http.endpoint", "[NotFound] Unknown topic: http.endpoint"},
      {"metrics.query.current.reply", "[NotFound] Unknown topic: metrics.query.current.reply"},
      {"Metrics.query.current", "[NotFound] Unknown topic: Metrics.query.current"},
  };
  for (const auto& c : cases) {
    // The payload is ignored for these topics. The correlation id is copied into the reply as it
    // stands, with no check of its form.
    auto r = ask(module, c.topic, "ignored payload", "not-a-uuid");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.topic;
      EXPECT_EQ(r.error().to_string(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.topic << ": " << r.error().to_string();
    const auto& reply = r->get_if<sdk::Response::Reply>()->message;
    EXPECT_EQ(reply.topic, "metrics.query.current.reply") << c.topic;
    EXPECT_EQ(reply.correlation_id, "not-a-uuid");
    EXPECT_EQ(reply.payload.as_string_view(), FakeMessageBus::k_default_metrics_text);
  }
  // An empty correlation id is echoed too. Nothing is generated in its place.
  auto empty_cid = ask(module, "metrics.query.current", "", "");
  EXPECT_EQ(empty_cid->get_if<sdk::Response::Reply>()->message.correlation_id, "");
  // Each current query forwards a request on "sys.metrics" to the target "sys" with a 5000 ms
  // timeout, and the fake bus records it.
  const auto requests = s.bus->requests("sys.metrics");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "sys");
  EXPECT_EQ(requests.back().timeout_ms, 5000u);

  // A failing bus request becomes ServiceUnavailable, with the inner error's own text appended
  // after the topic.
  s.bus->script().fail("sys.metrics", sdk::QorError::internal("boom"));
  EXPECT_EQ(ask(module, "metrics.query.current").error(),
            sdk::QorError(sdk::ErrorCode::ServiceUnavailable, "sys.metrics unavailable: [Internal] boom"));
}

TEST(MetricsRouting, StoredSnapshotQueries) {
  Services s;
  // The keys are stored out of time order, so the replies below show the selection's own sorting.
  s.store->put("metrics/snap/100", "a 1\n");
  s.store->put("metrics/snap/300", "c 3\r\nup 1\n");
  s.store->put("metrics/snap/200", "b 2\n");
  MetricsModule module;

  // Payload faults come before the missing store.
  ASSERT_TRUE(module.init(s.context("m", json::object(), true, /*store_too=*/false)).has_value());
  auto bad = ask(module, "metrics.query.snapshots", "");
  EXPECT_EQ(bad.error().code, sdk::ErrorCode::InvalidMessage);
  EXPECT_THAT(bad.error().message, StartsWith("Invalid payload: EOF while parsing a value at line 1 column"));
  EXPECT_EQ(ask(module, "metrics.query.snapshots", R"({"from_ms":0,"to_ms":10})").error(),
            sdk::QorError(sdk::ErrorCode::ServiceUnavailable, "LocalStore not available"));

  ASSERT_TRUE(module.init(s.context()).has_value());
  // The inclusive range 100..300 holds all three snapshots. Limit 2 keeps the two oldest, 100 and
  // 200, and marks the reply truncated.
  auto snapshots = ask(module, "metrics.query.snapshots", R"({"from_ms":100,"to_ms":300,"limit":2})");
  ASSERT_TRUE(snapshots.has_value());
  const auto& snap_reply = snapshots->get_if<sdk::Response::Reply>()->message;
  EXPECT_EQ(snap_reply.topic, "metrics.query.snapshots.reply");
  EXPECT_EQ(snap_reply.correlation_id, "cid-1");
  EXPECT_EQ(snap_reply.payload.as_string_view(),
            R"({"snapshots":[{"timestamp_ms":100,"prometheus_text":"a 1\n"},)"
            R"({"timestamp_ms":200,"prometheus_text":"b 2\n"}],"truncated":true})");

  // Only snapshot 300 has a line beginning with "up". Its CR LF ending is trimmed, leaving "up 1".
  auto history = ask(module, "metrics.query.history", R"({"from_ms":0,"to_ms":1000,"name":"up"})");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->get_if<sdk::Response::Reply>()->message.topic, "metrics.query.history.reply");
  EXPECT_EQ(reply_text(history), R"({"entries":[{"timestamp_ms":300,"value":"up 1"}],"truncated":false})");

  // A failure of the store's scan becomes an internal error that wraps the store's own error text.
  s.store->script().fail("scan", sdk::QorError::internal("disk"));
  EXPECT_EQ(ask(module, "metrics.query.history", R"({"from_ms":0,"to_ms":1})").error(),
            sdk::QorError::internal("Failed to scan snapshots: [Internal] disk"));
}

// Control bytes take six bytes each in JSON: two stored snapshots of 6 MB
// would make a reply of 72 MB, past what the host reads. The reply keeps what
// fits, says truncated, and encodes to a response the host can read.
TEST(MetricsRouting, RepliesStayWithinWhatTheHostReads) {
  Services s;
  // 6 MiB of byte 0x01 escape to six bytes each, about 36 MiB of JSON per snapshot.
  const std::string control_bytes(6 * 1024 * 1024, '\x01');
  s.store->put("metrics/snap/100", control_bytes);
  s.store->put("metrics/snap/200", control_bytes);
  MetricsModule module;
  ASSERT_TRUE(module.init(s.context()).has_value());
  // Both topics read the same stored snapshots and must both keep within the limit.
  for (const char* topic : {"metrics.query.snapshots", "metrics.query.history"}) {
    auto answer = ask(module, topic, R"({"from_ms":0,"to_ms":1000})");
    ASSERT_TRUE(answer.has_value()) << topic;
    // The reply must survive encoding and decoding as a whole response, not just fit as a payload.
    const auto encoded = sdk::serialize_response(*answer);
    ASSERT_TRUE(encoded.has_value()) << topic << ": " << encoded.error().message;
    const auto decoded = sdk::deserialize_response(*encoded);
    ASSERT_TRUE(decoded.has_value()) << topic << ": " << decoded.error().message;
    const json reply = json::parse(decoded->get_if<sdk::Response::Reply>()->message.payload.as_string_view());
    EXPECT_TRUE(reply.at("truncated").get<bool>()) << topic;
    // nlohmann::json keeps object keys sorted, and both list keys sort before "truncated". So
    // begin() is the list for either reply.
    EXPECT_EQ(reply.begin()->size(), 1u) << topic;  // the first snapshot fits, the second does not
  }
}

// on_ready registers the scrape endpoint on the bus and starts the background tasks. Calling it
// again adds tasks rather than replacing them, and shutdown clears them.
TEST(MetricsStartup, RegistrationAndTaskLaunch) {
  Services s;
  LogCapture logs;
  MetricsModule module;
  // The endpoint path contains a quote, to show that it is JSON-escaped inside the registration
  // payload.
  ASSERT_TRUE(module.init(s.context("node-7", {{"endpoint_path", "/m\"x"}})).has_value());
  // block_on drives on_ready to completion on the shared runtime. The tasks it launches keep
  // running there afterwards.
  ASSERT_TRUE(s.runtime->block_on(module.on_ready(s.context())).has_value());

  const auto registrations = s.bus->requests("sys.endpoints.register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].target, "sys");
  EXPECT_EQ(registrations[0].timeout_ms, 5000u);
  EXPECT_EQ(registrations[0].message.payload.as_string_view(),
            R"({"description":"Prometheus metrics scrape endpoint","required_capability":"http.endpoint",)"
            R"("topic_pattern":"http.endpoint.GET./m\"x"})");
  // The registration carries a generated correlation id. Only its length, 36 characters, is
  // checked.
  EXPECT_EQ(registrations[0].message.correlation_id.size(), 36u);
  ASSERT_EQ(logs.count("Gantrel endpoint registered"), 1u);
  EXPECT_EQ(*logs.with_message("Gantrel endpoint registered")[0].field("path"), "/m\"x");
  // With a store, a kv store and kv sync enabled, three tasks start. The three shutdown messages
  // checked below name them.
  EXPECT_EQ(module.task_count(), 3u);
  EXPECT_EQ(*logs.with_message("qor-metrics v2 ready")[0].field("tasks"), "3");
  EXPECT_EQ(*logs.with_message("qor-metrics v2 ready")[0].field("module_id"), "node-7");

  // A second on_ready closes the first flag: those tasks log their ends,
  // and their handles stay.
  s.bus->script().fail("sys.endpoints.register", sdk::QorError::internal("gateway down"));
  ASSERT_TRUE(s.runtime->block_on(module.on_ready(s.context())).has_value());
  const auto warn = logs.with_message(
      "Failed to register Gantrel endpoint \xE2\x80\x94 scraping via Gantrel will not work");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("error"), "[Internal] gateway down");
  // The three new handles are added to the three old ones, giving 6.
  EXPECT_EQ(module.task_count(), 6u);
  EXPECT_EQ(*logs.with_message("qor-metrics v2 ready")[1].field("tasks"), "6");
  EXPECT_TRUE(logs.wait_for("Snapshot task shutting down"));
  EXPECT_TRUE(logs.wait_for("Retention task shutting down"));
  EXPECT_TRUE(logs.wait_for("KV sync task shutting down"));
  // After the failed registration, health reports Degraded even though the bus is held.
  EXPECT_EQ(module.health_check().state, sdk::HealthState::Degraded);

  // The "Snapshot task shutting down" message must now appear a second time, this time from the
  // second set of tasks. Shutdown then leaves no handles.
  ASSERT_TRUE(module.shutdown().has_value());
  EXPECT_TRUE(logs.wait_for("Snapshot task shutting down", 2));
  EXPECT_EQ(module.task_count(), 0u);
}

TEST(MetricsStartup, WhichTasksStart) {
  Services s;
  struct Case {
    const char* name;
    bool store;
    bool kv;
    bool kv_sync;
    std::size_t tasks;
  };
  // The cases fit one rule: a store adds two tasks, and a kv store with kv sync enabled adds one
  // more. So kv without a store gives 1, and a store with sync off or without kv gives 2.
  for (const Case& c : {Case{"nothing to keep", false, false, true, 0}, Case{"kv without store", false, true, true, 1},
                        Case{"kv sync disabled", true, true, false, 2}, Case{"sync without kv", true, false, true, 2}}) {
    LogCapture logs;
    MetricsModule module;
    // Init gets the reduced context, while on_ready below gets every service. The count depends on
    // what init stored, not on what on_ready receives.
    ASSERT_TRUE(module.init(s.context("m", {{"kv_sync_enabled", c.kv_sync}}, true, c.store, c.kv)).has_value());
    ASSERT_TRUE(s.runtime->block_on(module.on_ready(s.context())).has_value()) << c.name;
    EXPECT_EQ(module.task_count(), c.tasks) << c.name;
    EXPECT_EQ(*logs.with_message("qor-metrics v2 ready")[0].field("tasks"), std::to_string(c.tasks)) << c.name;
    ASSERT_TRUE(module.shutdown().has_value());
  }
  // Without a bus nothing changes.
  MetricsModule module;
  // A module that was never initialized has no bus. on_ready fails and starts no task.
  EXPECT_EQ(s.runtime->block_on(module.on_ready(s.context())).error(),
            sdk::QorError::init_failed("MessageBus not available in on_ready"));
  EXPECT_EQ(module.task_count(), 0u);
}

TEST(MetricsShutdown, WaitsAtMostTwoSecondsPerTask) {
  Services s;
  LogCapture logs;
  MetricsModule module;
  MetricsModule::Timing timing;
  // set_timing scales the snapshot interval, so the snapshot task ticks within milliseconds
  // instead of seconds.
  timing.snapshot_unit = 10ms;  // interval 5 → 50 ms
  module.set_timing(timing);
  // The first metrics request takes 3 seconds: the snapshot task is inside it
  // when shutdown comes.
  s.bus->script().delay("sys.metrics", 3s, 1);
  // With kv sync off only two tasks run, and only the snapshot task can be stuck in the delayed
  // request.
  ASSERT_TRUE(module.init(s.context("m", {{"kv_sync_enabled", false}})).has_value());
  ASSERT_TRUE(s.runtime->block_on(module.on_ready(s.context())).has_value());
  // Shutdown must start only once the snapshot task is inside the delayed request. Otherwise there
  // would be no wait to measure.
  ASSERT_TRUE(s.bus->script().wait_for_calls("sys.metrics", 1));

  const auto start = SteadyClock::now();
  ASSERT_TRUE(module.shutdown().has_value());
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 1900ms);  // the retention task ends at once; the snapshot task uses its 2 s
  EXPECT_LT(took, 2900ms);
  // Shutdown completes and logs once, even though one task outlived its wait.
  EXPECT_EQ(logs.count("qor-metrics shutdown complete"), 1u);
  // The stuck tick finishes later on the runtime: its snapshot is stored, then
  // the task ends (a tick that fell due meanwhile may still win one more race).
  EXPECT_TRUE(logs.wait_for("Snapshot task shutting down", 1, 10s));
  // After shutdown has returned, the delayed tick still finishes and stores its snapshot.
  EXPECT_GE(s.store->set_calls().size(), 1u);
}

TEST(MetricsShutdown, WithoutRuntimeAbortsAndRepeats) {
  Services s;
  LogCapture logs;
  MetricsModule module;
  // The module holds no runtime of its own, so shutdown has nothing to wait on.
  ASSERT_TRUE(module.init(s.context("m", json::object(), true, true, true, /*runtime_too=*/false)).has_value());
  // on_ready on a runtime the module does not hold, as the driver's temporary one.
  ASSERT_TRUE(s.runtime->block_on(module.on_ready(s.context())).has_value());
  // Without a held runtime, shutdown must return well inside a second instead of spending its
  // per-task wait.
  const auto start = SteadyClock::now();
  ASSERT_TRUE(module.shutdown().has_value());
  EXPECT_LT(SteadyClock::now() - start, 1s);
  // A second shutdown also succeeds. Both calls log their start and their end, which gives the
  // counts of 2.
  ASSERT_TRUE(module.shutdown().has_value());
  EXPECT_EQ(logs.count("qor-metrics shutting down"), 2u);
  EXPECT_EQ(logs.count("qor-metrics shutdown complete"), 2u);
  // After shutdown the module answers queries exactly as one that was never initialized.
  EXPECT_EQ(ask(module, "metrics.query.current").error(), sdk::QorError::init_failed("runtime_handle required"));
}
