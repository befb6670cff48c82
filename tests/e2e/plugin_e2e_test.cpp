// The built plug-in in the reference host, driven only through its eight
// entry points. Each test loads a private copy of the library, so each gets
// a fresh module instance and a service table of its own.
//
// The module's timing is fixed: snapshots at least 5 s apart (the first one
// interval after on ready), retention and key-value sync every 60 s. Only one
// test waits for the 60-second tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qor/host/host.hpp"
#include "qor/sdk/context.hpp"

using namespace qor;
using host::Host;
using host::HostOptions;
using host::ServiceHost;
using sdk::ErrorCode;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view k_id = "metrics-e2e";
constexpr std::string_view k_snap_prefix = "metrics/snap/";
constexpr std::uint64_t k_interval_ms = 5000;
constexpr std::string_view k_fixed_text = "# HELP up Whether the target is up.\n# TYPE up gauge\nup 1\n";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::optional<std::uint64_t> snap_time(std::string_view key) {
  if (!key.starts_with(k_snap_prefix)) return std::nullopt;
  key.remove_prefix(k_snap_prefix.size());
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return v;
}

// Times of the stored snapshots taken at or after `since_ms`, oldest first.
std::vector<std::uint64_t> snapshot_times(const ServiceHost& services, std::uint64_t since_ms) {
  std::vector<std::uint64_t> times;
  for (const auto& key : services.local_keys(k_snap_prefix)) {
    if (auto t = snap_time(key); t && *t >= since_ms) times.push_back(*t);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// The reply of a response, or a failure that says what came instead.
::testing::AssertionResult is_reply(const sdk::Result<sdk::Response>& response, std::string_view topic) {
  if (!response) return ::testing::AssertionFailure() << "undecodable response: " << response.error().to_string();
  if (const auto* e = response->get_if<sdk::Response::Error>()) {
    return ::testing::AssertionFailure() << "error response: " << e->error.to_string();
  }
  const auto* r = response->get_if<sdk::Response::Reply>();
  if (r == nullptr) return ::testing::AssertionFailure() << "response variant " << response->index();
  if (r->message.topic != topic) return ::testing::AssertionFailure() << "reply topic " << r->message.topic;
  return ::testing::AssertionSuccess();
}

const sdk::Message& reply_message(const sdk::Result<sdk::Response>& response) {
  return response->get_if<sdk::Response::Reply>()->message;
}

nlohmann::json reply_json(const sdk::Result<sdk::Response>& response) {
  return nlohmann::json::parse(reply_message(response).payload.as_string_view());
}

sdk::QorError error_of(const sdk::Result<sdk::Response>& response) {
  if (!response) return response.error();
  if (const auto* e = response->get_if<sdk::Response::Error>()) return e->error;
  ADD_FAILURE() << "expected an error response, got variant " << response->index();
  return {};
}

std::string range(std::uint64_t from, std::uint64_t to) {
  return nlohmann::json{{"from_ms", from}, {"to_ms", to}}.dump();
}

class PluginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    strays_at_start_ = ServiceHost::stray_frees();
    auto started = Host::start(QOR_METRICS_PLUGIN, {.worker_threads = 2, .load_mode = host::LoadMode::PrivateCopy,
                                                    .metrics_source = {}});
    ASSERT_TRUE(started.has_value()) << started.error();
    host_ = std::move(*started);
  }

  // Whatever a test did, every buffer crossed the boundary and came back once.
  void TearDown() override {
    if (!host_) return;
    host_->close();
    const auto& plugin = host_->plugin();
    EXPECT_GT(plugin.buffers_received(), 0u);
    EXPECT_EQ(plugin.buffers_freed(), plugin.buffers_received()) << "module buffers not given back once each";
    const auto stats = host_->services().buffer_stats();
    EXPECT_EQ(stats.outstanding(), 0u) << "host reply buffers the module did not give back";
    EXPECT_EQ(stats.length_mismatches, 0u);
    EXPECT_EQ(ServiceHost::stray_frees(), strays_at_start_) << "a host buffer was given back twice";
  }

  ServiceHost& services() { return host_->services(); }
  void use_fixed_metrics() {
    services().set_metrics_source([] { return std::expected<std::string, std::string>(std::string(k_fixed_text)); });
  }
  void start_module(const nlohmann::json& config = {{"snapshot_interval_secs", 5}}) {
    ASSERT_EQ(host_->init(std::string(k_id), config), 0);
    ASSERT_EQ(host_->on_ready(), 0);
  }

  std::unique_ptr<Host> host_;
  std::uint64_t strays_at_start_ = 0;
};

// ---------------------------------------------------------------------------

TEST(Loading, RefusesWhatIsNotAModule) {
  // The host names files by their absolute form, which on Windows is not the
  // form the test starts from (under wine, Z:\... for /...).
  const auto dir = std::filesystem::absolute(std::filesystem::temp_directory_path() /
                                             ("qor_e2e_load_" + std::to_string(::getpid())));
  std::filesystem::create_directories(dir);
  const auto text_file = dir / "libfake.so";
  std::ofstream(text_file, std::ios::binary) << "not an ELF file\n";
  const std::string not_a_module = std::filesystem::absolute(QOR_NOT_A_MODULE).string();

  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing.so", "cannot load plug-in " + (dir / "missing.so").string() + ": No such file or directory"},
      {dir, "cannot load plug-in " + dir.string() + ": not a regular file"},
      {text_file, "cannot load plug-in " + text_file.string() + ": "},
      {QOR_NOT_A_MODULE,
       "cannot load plug-in " + not_a_module +
           ": not a qor module, missing entry point(s) qor_module_inject_services_sdk, qor_module_init_sdk, "
           "qor_module_on_ready_sdk, qor_module_handle_sdk, qor_module_metadata_sdk, qor_module_shutdown_sdk, "
           "qor_module_free_buffer_sdk"},
  };
  for (const auto& c : cases) {
    for (auto mode : {host::LoadMode::Shared, host::LoadMode::PrivateCopy}) {
      auto host = Host::start(c.path, {.worker_threads = 1, .load_mode = mode, .metrics_source = {}});
      ASSERT_FALSE(host.has_value()) << c.path;
      EXPECT_THAT(host.error(), StartsWith(c.error));
    }
  }
  std::filesystem::remove_all(dir);
}

// Private copies stay private for the life of the process: a host started
// after another was destroyed, and two hosts at once, each get a module
// instance and a stored service table of their own.
TEST(Loading, EachPrivateCopyHasItsOwnModule) {
  const HostOptions options{.worker_threads = 1, .load_mode = host::LoadMode::PrivateCopy, .metrics_source = {}};
  auto start = [&] {
    auto started = Host::start(QOR_METRICS_PLUGIN, options);
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : nullptr;
  };
  auto first = start();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->init("first", {{"snapshot_interval_secs", 5}}), 0);
  first.reset();

  auto second = start();
  auto third = start();
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  ASSERT_EQ(second->init("second", {{"snapshot_interval_secs", 5}}), 0);
  ASSERT_EQ(second->on_ready(), 0);
  EXPECT_TRUE(is_reply(second->query("metrics.query.current"), "metrics.query.current.reply"));
  // The third module has not been started, whatever the second one did.
  const auto e = error_of(third->query("metrics.query.current"));
  EXPECT_EQ(e.code, ErrorCode::Init);
  EXPECT_EQ(e.message, "runtime_handle required");
}

#if defined(QOR_KEPT_NOT_A_MODULE)
// A refused library that dlclose leaves loaded must not hand its name to a
// later private copy: the real plug-in, loaded privately right after it, is a
// module instance of its own, however often the two alternate.
TEST(Loading, ARefusedLibraryTheLoaderKeepsLeavesLaterPrivateLoadsAlone) {
  const HostOptions options{.worker_threads = 1, .load_mode = host::LoadMode::PrivateCopy, .metrics_source = {}};
  const std::string refused_error = "cannot load plug-in " + std::filesystem::absolute(QOR_KEPT_NOT_A_MODULE).string() +
                                    ": not a qor module, missing entry point(s) qor_module_inject_services_sdk, ";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto refused = Host::start(QOR_KEPT_NOT_A_MODULE, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), StartsWith(refused_error));

    auto started = Host::start(QOR_METRICS_PLUGIN, options);
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& host = **started;
    const auto e = error_of(host.query("metrics.query.current"));
    EXPECT_EQ(e.code, ErrorCode::Init);
    EXPECT_EQ(e.message, "runtime_handle required");
    ASSERT_EQ(host.init("round-" + std::to_string(round), {{"snapshot_interval_secs", 5}}), 0);
    ASSERT_EQ(host.on_ready(), 0);
    EXPECT_TRUE(is_reply(host.query("metrics.query.current"), "metrics.query.current.reply"));
  }
}
#endif

TEST_F(PluginE2E, AnswersBeforeInit) {
  EXPECT_EQ(host_->plugin().version(), "2.0.6");
  const auto meta = host_->metadata_json();
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(nlohmann::json::parse(*meta),
            nlohmann::json::parse(R"({"name":"qor-metrics","version":"2.0.6",
              "description":"Prometheus exporter and historical metrics archive for QOR clusters",
              "author":"QOR Team","runtime":"Native","health_check":null,
              "tags":["metrics","observability","prometheus"]})"));

  for (const char* topic : {"metrics.query.current", "nope"}) {
    const auto e = error_of(host_->query(topic));
    EXPECT_EQ(e.code, ErrorCode::Init) << topic;
    EXPECT_EQ(e.message, "runtime_handle required") << topic;
  }
  EXPECT_EQ(host_->shutdown(), 0);  // nothing to stop is no failure
}

// The whole road: start, snapshots at the interval answered by all three
// queries and the scrape topic, retention, key-value sync, shutdown.
TEST_F(PluginE2E, FullLifecycle) {
  auto& svc = services();
  const std::uint64_t t0 = sdk::now_ms();
  // Older than any cutoff the first retention tick can compute.
  const std::vector<std::string> prunable = {"metrics/snap/1000", "metrics/snap/0012",
                                             "metrics/snap/" + std::to_string(t0 - 120'000)};
  // Keys whose time cannot be read are never pruned.
  const std::vector<std::string> unreadable = {"metrics/snap/abc", "metrics/snap/-5", "metrics/snap/"};
  for (const auto& key : prunable) svc.local_put(key, bytes("old"));
  for (const auto& key : unreadable) svc.local_put(key, bytes("odd"));

  ASSERT_EQ(host_->init(std::string(k_id), {{"snapshot_interval_secs", 5}, {"retention_secs", 60}}), 0);
  const std::uint64_t ready_ms = sdk::now_ms();
  ASSERT_EQ(host_->on_ready(), 0);

  const auto endpoints = svc.endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].topic_pattern, "http.endpoint.GET./api/v1/metrics");
  EXPECT_EQ(endpoints[0].required_capability, "http.endpoint");

  // --- snapshots at the interval ---
  ASSERT_TRUE(eventually([&] { return snapshot_times(svc, t0).size() >= 2; }, 60s)) << "no two snapshots in 60 s";
  // One task stores them one after another, in time order: whatever is not
  // listed yet is newer than the newest listed, so queries up to that one
  // see exactly these.
  const auto times = snapshot_times(svc, t0);
  const std::uint64_t now = sdk::now_ms();
  const std::uint64_t last = times.back();
  for (std::size_t n = 1; n <= times.size(); ++n) {
    // Snapshot n lies on the grid n intervals after on ready or later (a
    // little slack for the wall clock against the runtime's steady clock).
    EXPECT_GE(times[n - 1] + 250, ready_ms + n * k_interval_ms) << "snapshot " << n;
  }
  EXPECT_LE(times.size(), (now + 250 - ready_ms) / k_interval_ms) << "more snapshots than intervals";

  // --- the three queries and the scrape topic ---
  const auto current = host_->query("metrics.query.current");
  ASSERT_TRUE(is_reply(current, "metrics.query.current.reply"));
  EXPECT_THAT(std::string(reply_message(current).payload.as_string_view()),
              HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  const auto scrape = host_->query(endpoints[0].topic_pattern);
  ASSERT_TRUE(is_reply(scrape, "metrics.query.current.reply"));
  EXPECT_THAT(std::string(reply_message(scrape).payload.as_string_view()), HasSubstr("# TYPE process_open_fds gauge"));

  const auto snaps = host_->query("metrics.query.snapshots", range(t0, last));
  ASSERT_TRUE(is_reply(snaps, "metrics.query.snapshots.reply"));
  const auto snap_doc = reply_json(snaps);
  EXPECT_EQ(snap_doc["truncated"], false);
  ASSERT_EQ(snap_doc["snapshots"].size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    const auto& entry = snap_doc["snapshots"][i];
    EXPECT_EQ(entry["timestamp_ms"], times[i]);
    const auto stored = svc.local_get("metrics/snap/" + std::to_string(times[i]));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(entry["prometheus_text"], std::string(stored->begin(), stored->end()));
    EXPECT_THAT(entry["prometheus_text"].get<std::string>(), HasSubstr("process_resident_memory_bytes "));
  }

  nlohmann::json named = {{"from_ms", t0}, {"to_ms", last}, {"name", "process_resident_memory_bytes"}};
  const auto history = host_->query("metrics.query.history", named.dump());
  ASSERT_TRUE(is_reply(history, "metrics.query.history.reply"));
  const auto hist_doc = reply_json(history);
  EXPECT_EQ(hist_doc["truncated"], false);
  ASSERT_EQ(hist_doc["entries"].size(), times.size());  // one sample line per snapshot
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(hist_doc["entries"][i]["timestamp_ms"], times[i]);
    EXPECT_THAT(hist_doc["entries"][i]["value"].get<std::string>(), StartsWith("process_resident_memory_bytes "));
  }
  nlohmann::json whole = {{"from_ms", t0}, {"to_ms", last}, {"limit", 1}};
  const auto oldest = reply_json(host_->query("metrics.query.history", whole.dump()));
  EXPECT_EQ(oldest["truncated"], true);
  ASSERT_EQ(oldest["entries"].size(), 1u);
  EXPECT_EQ(oldest["entries"][0]["timestamp_ms"], times[0]);

  // --- retention and key-value sync, both one minute after on ready ---
  const std::string kv_key = "metrics/latest/" + std::string(k_id);
  auto pruned = [&] {
    for (const auto& key : prunable) {
      if (svc.local_get(key)) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return pruned() && svc.kv_get(kv_key).has_value(); }, 120s))
      << "retention or key-value sync did not run within two minutes";
  for (const auto& key : unreadable) EXPECT_TRUE(svc.local_get(key).has_value()) << key;
  EXPECT_FALSE(snapshot_times(svc, t0).empty()) << "retention pruned snapshots younger than a minute";
  const auto synced = *svc.kv_get(kv_key);
  EXPECT_THAT(std::string(synced.begin(), synced.end()), HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_GE(svc.call_count("localstore", "delete_batch"), 1u);

  // --- shutdown: at most 2 s per task (three tasks) ---
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->shutdown(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
  const auto after = error_of(host_->query("metrics.query.current"));
  EXPECT_EQ(after.code, ErrorCode::Init);
  EXPECT_EQ(after.message, "runtime_handle required");
}

TEST_F(PluginE2E, QueriesOverStoredSnapshots) {
  use_fixed_metrics();
  auto& svc = services();
  svc.local_put("metrics/snap/100", bytes("# HELP up x\n# TYPE up gauge\nup 1\r\nupstream_total 7\n"));
  svc.local_put("metrics/snap/0100", bytes("same time, scanned first"));
  svc.local_put("metrics/snap/200", bytes("bad \xFF byte"));
  svc.local_put("metrics/snap/+300", bytes("plus \"quoted\"\ttab"));
  svc.local_put("metrics/snap/12a", bytes("unreadable key"));
  svc.local_put("metrics/other/150", bytes("outside the prefix"));
  start_module({{"snapshot_interval_secs", 5}, {"endpoint_path", "/custom"}});

  using J = nlohmann::json;
  const J e100a = {{"timestamp_ms", 100}, {"prometheus_text", "same time, scanned first"}};
  const J e100b = {{"timestamp_ms", 100}, {"prometheus_text", "# HELP up x\n# TYPE up gauge\nup 1\r\nupstream_total 7\n"}};
  const J e200 = {{"timestamp_ms", 200}, {"prometheus_text", "bad \xEF\xBF\xBD byte"}};
  const J e300 = {{"timestamp_ms", 300}, {"prometheus_text", "plus \"quoted\"\ttab"}};
  struct Case {
    const char* topic;
    std::string payload;
    J want;
  };
  const Case cases[] = {
      {"metrics.query.snapshots", range(0, 1000), {{"snapshots", {e100a, e100b, e200, e300}}, {"truncated", false}}},
      {"metrics.query.snapshots", range(200, 300), {{"snapshots", {e200, e300}}, {"truncated", false}}},
      {"metrics.query.snapshots", R"({"from_ms":0,"to_ms":1000,"limit":2})",
       {{"snapshots", {e100a, e100b}}, {"truncated", true}}},
      {"metrics.query.snapshots", range(300, 100), {{"snapshots", J::array()}, {"truncated", false}}},
      {"metrics.query.history", R"({"from_ms":0,"to_ms":1000,"name":"up"})",
       {{"entries", {{{"timestamp_ms", 100}, {"value", "up 1"}}, {{"timestamp_ms", 100}, {"value", "upstream_total 7"}}}},
        {"truncated", false}}},
      {"metrics.query.history", R"({"from_ms":0,"to_ms":1000,"limit":1})",
       {{"entries", {{{"timestamp_ms", 100}, {"value", "same time, scanned first"}}}}, {"truncated", true}}},
  };
  for (const auto& c : cases) {
    const auto response = host_->query(c.topic, c.payload);
    ASSERT_TRUE(is_reply(response, std::string(c.topic) + ".reply")) << c.topic << " " << c.payload;
    EXPECT_EQ(reply_json(response), c.want) << c.topic << " " << c.payload;
  }

  // The scrape topic the module registered answers like the current query,
  // with the request's correlation id.
  const auto endpoints = svc.endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].topic_pattern, "http.endpoint.GET./custom");
  for (const auto& topic : {std::string("metrics.query.current"), endpoints[0].topic_pattern}) {
    sdk::Message request = sdk::Message(topic, {}).with_correlation_id("req-42");
    const auto response = host_->handle(request);
    ASSERT_TRUE(is_reply(response, "metrics.query.current.reply")) << topic;
    EXPECT_EQ(reply_message(response).payload.as_string_view(), k_fixed_text);
    EXPECT_EQ(reply_message(response).correlation_id, "req-42");
  }
}

// An archive whose reply would be larger than the host can read: 60 snapshots
// of 200 KB whose every byte is a control character (six bytes each in JSON)
// make 72 MB of reply. The reply comes back readable, with what fits and
// truncated true.
TEST_F(PluginE2E, LargeArchiveComesBackReadableAndTruncated) {
  use_fixed_metrics();
  auto& svc = services();
  const std::string text(200 * 1024, '\x1f');
  for (int i = 0; i < 60; ++i) svc.local_put("metrics/snap/" + std::to_string(1000 + i), bytes(text));
  start_module();
  const auto response = host_->query("metrics.query.snapshots", range(0, 2000));
  ASSERT_TRUE(is_reply(response, "metrics.query.snapshots.reply"));
  const auto reply = reply_json(response);
  EXPECT_TRUE(reply.at("truncated").get<bool>());
  const auto& snapshots = reply.at("snapshots");
  ASSERT_GT(snapshots.size(), 0u);
  EXPECT_LT(snapshots.size(), 60u);
  EXPECT_EQ(snapshots.back().at("timestamp_ms").get<std::uint64_t>(), 1000 + snapshots.size() - 1);
  EXPECT_EQ(snapshots.back().at("prometheus_text").get<std::string>(), text);
}

TEST_F(PluginE2E, ErrorsArriveAsErrorResponses) {
  use_fixed_metrics();
  start_module();
  auto& svc = services();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string topic;
    std::string payload;
    ErrorCode code;
    std::string message;  // the start of it
  };
  const auto none = [] {};
  const Case cases[] = {
      {"unknown topic", none, "metrics.query.nope", "", ErrorCode::NotFound, "Unknown topic: metrics.query.nope"},
      {"payload not JSON", none, "metrics.query.snapshots", "{", ErrorCode::InvalidMessage, "Invalid payload: "},
      {"payload without from_ms", none, "metrics.query.history", R"({"to_ms":5})", ErrorCode::InvalidMessage,
       "Invalid payload: missing field `from_ms`"},
      {"message bus refuses", [&] { svc.fail_method("messagebus", "request", "bus is down"); },
       "metrics.query.current", "", ErrorCode::ServiceUnavailable,
       "sys.metrics unavailable: [Internal] FFI service call failed: bus is down"},
      {"no metrics text", [&] {
         svc.set_metrics_source([] { return std::expected<std::string, std::string>(std::unexpected("procfs gone")); });
       },
       "metrics.query.current", "", ErrorCode::ServiceUnavailable,
       "sys.metrics unavailable: [Internal] FFI service call failed: sys.metrics: procfs gone"},
      {"local store refuses", [&] { svc.fail_method("localstore", "scan", "disk full"); }, "metrics.query.snapshots",
       range(0, 10), ErrorCode::Internal, "Failed to scan snapshots: [Internal] FFI service call failed: disk full"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto e = error_of(host_->query(c.topic, c.payload));
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_THAT(e.message, StartsWith(c.message)) << c.name;
    EXPECT_EQ(e.details, "") << c.name;
    svc.clear_faults();
    use_fixed_metrics();
  }

  // Input the module cannot even frame.
  const std::uint8_t seven[7] = {};
  const auto short_input = error_of(host_->handle_raw(seven, sizeof seven));
  EXPECT_EQ(short_input.code, ErrorCode::InvalidMessage);
  EXPECT_EQ(short_input.message, "Input buffer too small for combined message+context");
  const auto null_input = error_of(host_->handle_raw(nullptr, 0));
  EXPECT_EQ(null_input.code, ErrorCode::InvalidMessage);
  EXPECT_EQ(null_input.message, "Null input pointer");

  // After all that the module still answers.
  EXPECT_TRUE(is_reply(host_->query("metrics.query.current"), "metrics.query.current.reply"));
}

TEST_F(PluginE2E, FailedInitIsReportedAndRecoverable) {
  use_fixed_metrics();
  ::testing::internal::CaptureStderr();
  const auto code = host_->init(std::string(k_id), {{"snapshot_interval_secs", 4}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "[SDK FFI] Initialization failed: [Configuration] snapshot_interval_secs must be >= 5\n");
  // The module kept its services, so requests are still answered.
  EXPECT_TRUE(is_reply(host_->query("metrics.query.current"), "metrics.query.current.reply"));
  EXPECT_EQ(host_->init(std::string(k_id), {{"snapshot_interval_secs", 5}}), 0);
  EXPECT_EQ(host_->on_ready(), 0);
  EXPECT_EQ(host_->shutdown(), 0);
}

TEST_F(PluginE2E, InitAgainAfterShutdown) {
  use_fixed_metrics();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start_module();
    EXPECT_TRUE(is_reply(host_->query("metrics.query.current"), "metrics.query.current.reply"));
    EXPECT_EQ(host_->shutdown(), 0);
    EXPECT_EQ(error_of(host_->query("metrics.query.current")).message, "runtime_handle required");
  }
  EXPECT_EQ(services().endpoints().size(), 2u);  // registered once per on ready
  EXPECT_EQ(host_->shutdown(), 0);               // a second shutdown in a row is fine
}

// A task stuck in a service call does not hold shutdown up for more than
// its 2 seconds; the call is left to finish on the runtime.
TEST_F(PluginE2E, ShutdownMovesOnFromAStuckTask) {
  use_fixed_metrics();
  auto& svc = services();
  svc.delay_method("localstore", "set", std::chrono::hours(1));  // released when the host closes
  start_module();
  ASSERT_TRUE(eventually([&] { return svc.calls_in_flight("localstore", "set") == 1; }, 60s))
      << "the snapshot task never tried to store";
  // The stuck task holds no lock the requests need.
  EXPECT_TRUE(is_reply(host_->query("metrics.query.current"), "metrics.query.current.reply"));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->shutdown(), 0);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 1900ms) << "shutdown did not wait for the busy task";
  EXPECT_LT(took, 6s) << "shutdown waited longer than 2 s per task";
  EXPECT_EQ(svc.calls_in_flight("localstore", "set"), 1u);
}

// Several host threads ask at once while the background tasks run and store.
TEST_F(PluginE2E, ConcurrentRequestsWhileTasksRun) {
  auto& svc = services();
  const std::uint64_t t0 = sdk::now_ms();
  start_module();

  constexpr int k_threads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> done{0};
  auto worker = [&](int id) {
    for (int i = 0; !stop.load(); ++i) {
      const std::uint64_t now = sdk::now_ms();
      std::string topic;
      std::string payload;
      switch ((id + i) % 4) {
        case 0: topic = "metrics.query.current"; break;
        case 1: topic = "metrics.query.snapshots"; payload = range(t0, now); break;
        case 2:
          topic = "metrics.query.history";
          payload = nlohmann::json{{"from_ms", t0}, {"to_ms", now}, {"name", "node_load1"}}.dump();
          break;
        default: topic = "metrics.query.unknown"; break;
      }
      const sdk::Message request(topic, sdk::Bytes(std::string_view(payload)));
      const auto response = host_->handle(request);
      bool good;
      if (topic == "metrics.query.unknown") {
        good = response && response->get_if<sdk::Response::Error>() &&
               response->get_if<sdk::Response::Error>()->error.code == ErrorCode::NotFound;
      } else {
        good = is_reply(response, topic + ".reply") && reply_message(response).correlation_id == request.correlation_id;
      }
      if (!good) bad.fetch_add(1);
      done.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; ++i) threads.emplace_back(worker, i);
  const bool stored = eventually([&] { return !snapshot_times(svc, t0).empty() && done.load() >= 40; }, 60s);
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(stored) << "no snapshot while the requests ran";
  EXPECT_EQ(bad.load(), 0);
  // The stored snapshot is visible to the next query.
  const auto snaps = reply_json(host_->query("metrics.query.snapshots", range(t0, sdk::now_ms())));
  EXPECT_FALSE(snaps["snapshots"].empty());
  EXPECT_EQ(host_->shutdown(), 0);
}

}  // namespace
