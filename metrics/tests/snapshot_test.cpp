// The background tasks (snapshot, retention, key-value sync), the metrics
// fetch they share, the wall clock and the snapshot-key parser.
//
// Tasks run on a real two-thread runtime against the in-memory fakes, with
// periods of 10 to 50 ms. Timing checks only bound from below what the grid
// guarantees (nothing early, nothing overlapping) and keep generous margins
// above; everything else waits on calls or events, never on a fixed sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_services.hpp"
#include "snapshot.hpp"

using namespace qor;
using namespace qor::metrics;
using namespace qor::metrics::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;
using sdk::LogLevel;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

void expect_event(const sdk::LogRecord& r, LogLevel level, std::string_view message, const Fields& fields = {}) {
  SCOPED_TRACE(message);
  EXPECT_EQ(r.target, "qor_metrics::snapshot");
  EXPECT_EQ(r.level, level);
  EXPECT_EQ(r.message, message);
  Fields actual;
  for (const auto& f : r.fields) actual.emplace_back(f.name, f.value);
  EXPECT_EQ(actual, fields);
  EXPECT_TRUE(std::string_view(r.file).ends_with("snapshot.cpp")) << r.file;
}

enum class Kind { Snapshot, Retention, KvSync };

struct KindInfo {
  Kind kind;
  const char* name;
  const char* farewell;  // the INFO event that ends the task
  const char* success;   // the DEBUG event of a tick that did its work
};

constexpr KindInfo k_kinds[] = {
    {Kind::Snapshot, "snapshot", "Snapshot task shutting down", "Metrics snapshot stored"},
    {Kind::Retention, "retention", "Retention task shutting down", "Pruned old metric snapshots"},
    {Kind::KvSync, "kv sync", "KV sync task shutting down", "Metrics synced to KvStore"},
};

// One runtime, the three fakes, a log capture and a shutdown flag. Whatever
// a test leaves running is stopped through the flag and, failing that,
// cancelled with the runtime, before the fakes and the capture go away.
struct Rig {
  LogCapture logs;
  std::shared_ptr<FakeMessageBus> bus = std::make_shared<FakeMessageBus>();
  std::shared_ptr<FakeLocalStore> store = std::make_shared<FakeLocalStore>();
  std::shared_ptr<FakeKvStore> kv = std::make_shared<FakeKvStore>();
  sdk::RuntimeHandle rt = sdk::Runtime::create(2);
  std::optional<ShutdownSender> tx;
  std::vector<sdk::TaskHandle<void>> started;

  Rig() { tx.emplace(sdk::Watch<bool>::channel(false).first); }
  ~Rig() {
    tx.reset();
    for (auto& t : started) eventually([&] { return t.is_finished(); }, 5s);
    rt.reset();
  }

  sdk::TaskHandle<void> spawn(Kind kind, std::chrono::milliseconds period, ShutdownReceiver rx,
                              std::optional<std::uint64_t> retention_ms = 3'600'000,
                              std::string module_id = "node-1") {
    sdk::TaskHandle<void> handle;
    switch (kind) {
      case Kind::Snapshot:
        handle = rt->spawn(snapshot_task(bus, store, period, std::move(rx)));
        break;
      case Kind::Retention:
        handle = rt->spawn(retention_task(store, retention_ms, std::move(rx), period));
        break;
      case Kind::KvSync:
        handle = rt->spawn(kv_sync_task(bus, kv, std::move(module_id), period, std::move(rx)));
        break;
    }
    started.push_back(handle);
    return handle;
  }
  sdk::TaskHandle<void> spawn(Kind kind, std::chrono::milliseconds period) {
    return spawn(kind, period, tx->subscribe());
  }

  // The script whose calls mark a task's work: the fetch, or the listing.
  CallScript& work_script(Kind kind) { return kind == Kind::Retention ? store->script() : bus->script(); }
  std::string_view work_op(Kind kind) { return kind == Kind::Retention ? "list_keys" : "sys.metrics"; }
  std::size_t work_calls(Kind kind) { return work_script(kind).calls(work_op(kind)); }

  // Drops the sender and waits for the task to end by itself.
  void stop_and_join(sdk::TaskHandle<void>& task) {
    tx.reset();
    auto outcome = task.join_for(5s);
    ASSERT_TRUE(outcome.has_value()) << "the task did not end";
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Clock and key format

TEST(SnapshotClock, NowMsIsTheWallClockInWholeMillisecondsAndNoneBeforeTheEpoch) {
  auto system_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = system_ms();
  const auto now = now_ms();
  const std::uint64_t after = system_ms();
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, after);

  {
    ScopedWallClock clock(-1);
    EXPECT_EQ(now_ms(), std::nullopt);
    ScopedWallClock::set(0);
    EXPECT_EQ(now_ms(), 0u);  // the epoch itself is a time
  }
  EXPECT_TRUE(now_ms().has_value());  // the system clock is back
}

TEST(SnapshotKey, ParseSnapTsAcceptsOnlyAnOptionalPlusAndDecimalDigitsInRange) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"metrics/snap/1700000000123", 1700000000123u},
      {"metrics/snap/0", 0u},
      {"metrics/snap/+12", 12u},
      {"metrics/snap/0012", 12u},
      {"metrics/snap/+0012", 12u},
      {"metrics/snap/18446744073709551615", UINT64_MAX},
      {"metrics/snap/018446744073709551615", UINT64_MAX},
      {"metrics/snap/18446744073709551616", std::nullopt},
      {"metrics/snap/99999999999999999999", std::nullopt},
      {"metrics/snap/", std::nullopt},
      {"metrics/snap/+", std::nullopt},
      {"metrics/snap/++12", std::nullopt},
      {"metrics/snap/-5", std::nullopt},
      {"metrics/snap/12a", std::nullopt},
      {"metrics/snap/ 12", std::nullopt},
      {"metrics/snap/12 ", std::nullopt},
      {"metrics/snap/1.5", std::nullopt},
      {"metrics/snap/12/3", std::nullopt},
      {"metrics/snap/\xd9\xa1", std::nullopt},  // a non-ASCII digit
      {"metrics/snap", std::nullopt},
      {"Metrics/snap/12", std::nullopt},
      {"metrics/latest/12", std::nullopt},
      {"xmetrics/snap/12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(parse_snap_ts(key), expected) << '"' << key << '"';
  }
}

// ---------------------------------------------------------------------------
// The metrics fetch

TEST(FetchMetrics, AsksSysForTheMetricsTextAndYieldsThePayloadUntouched) {
  Rig rig;
  const std::string text = "m{a=\"b\"} 1\r\n\xff\x00 trailing  \n"s;
  rig.bus->set_metrics_text(text);

  const auto got = rig.rt->block_on(fetch_metrics(rig.bus));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->as_string_view(), text);

  const auto requests = rig.bus->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "sys");
  EXPECT_EQ(requests[0].timeout_ms, 5000u);
  EXPECT_EQ(requests[0].message.topic, "sys.metrics");
  EXPECT_TRUE(requests[0].message.payload.empty());
  EXPECT_EQ(requests[0].message.priority, sdk::MessagePriority::Normal);
  EXPECT_EQ(requests[0].message.ttl_ms, 0u);
  EXPECT_FALSE(requests[0].message.correlation_id.empty());  // a fresh message
}

TEST(FetchMetrics, PassesTheRequestErrorOnUnchangedAndIgnoresTheReplyTopic) {
  Rig rig;
  const auto error = sdk::QorError::timeout("messagebus", 5000).with_details("no answer");
  rig.bus->script().fail("sys.metrics", error);
  const auto failed = rig.rt->block_on(fetch_metrics(rig.bus));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), error);

  rig.bus->on_request("sys.metrics", [](const std::string&, const sdk::Message&) -> sdk::Result<sdk::Message> {
    return FakeMessageBus::reply("something.else", "up 1\n");
  });
  const auto got = rig.rt->block_on(fetch_metrics(rig.bus));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->as_string_view(), "up 1\n");
}

// ---------------------------------------------------------------------------
// The task loop, common to the three tasks

TEST(BackgroundTasks, FirstWorkComesOnePeriodAfterStartThenOnePerPeriod) {
  constexpr auto period = 40ms;
  for (const auto& k : k_kinds) {
    SCOPED_TRACE(k.name);
    Rig rig;
    const auto t0 = SteadyClock::now();
    auto task = rig.spawn(k.kind, period);
    ASSERT_TRUE(rig.work_script(k.kind).wait_for_calls(rig.work_op(k.kind), 3));
    const auto at = rig.work_script(k.kind).arrivals(rig.work_op(k.kind));
    EXPECT_GE(at[0] - t0, period);  // not at once
    EXPECT_GE(at[1] - t0, 2 * period);
    EXPECT_GE(at[2] - t0, 3 * period);
    rig.stop_and_join(task);
  }
}

TEST(BackgroundTasks, TicksMissedDuringSlowWorkComeInABurstAndTheGridHolds) {
  constexpr auto period = 50ms;
  constexpr auto slow = 125ms;  // 2.5 periods: the ticks due at 2p and 3p fall due meanwhile
  constexpr int ticks = 8;
  Rig rig;
  rig.bus->script().delay("sys.metrics", slow, 1);
  const auto t0 = SteadyClock::now();
  auto task = rig.spawn(Kind::Snapshot, period);
  ASSERT_TRUE(rig.bus->script().wait_for_calls("sys.metrics", ticks));
  rig.stop_and_join(task);
  const auto at = rig.bus->script().arrivals("sys.metrics");  // at[i]: work of the tick due at (i + 1)p

  for (int i = 0; i < ticks; ++i) EXPECT_GE(at[i] - t0, (i + 1) * period) << "tick " << i + 1 << " early";
  EXPECT_GE(at[1] - at[0], slow);    // ticks never overlap
  EXPECT_LT(at[2] - at[1], period);  // the missed ticks follow at once

  // After the burst the ticks keep the grid they started on. Where each tick
  // puts the grid's origin (its arrival less its due offset) is only ever
  // late; the origin seen after the burst, taken as the least late of five
  // ticks, stays within half a period of the one the first tick showed. A
  // grid restarted at the end of the burst (or one that dropped the missed
  // ticks) would move it by at least half a period.
  const auto origin_before = at[0] - period;
  auto origin_after = at[3] - 4 * period;
  for (int i = 4; i < ticks; ++i) origin_after = std::min(origin_after, at[i] - (i + 1) * period);
  EXPECT_LT(origin_after - origin_before, period / 2);

  // Every fetch was stored (ticks in the burst may share a millisecond, so
  // count the writes, not the keys).
  EXPECT_EQ(rig.store->set_calls().size(), rig.bus->script().calls("sys.metrics"));
}

TEST(BackgroundTasks, AnyChangeOrClosingOfTheFlagEndsTheTaskWithItsEvent) {
  enum class Stop { SendTrue, SendFalse, DropSender, SentBeforeStart };
  const std::pair<Stop, const char*> stops[] = {{Stop::SendTrue, "send true"},
                                                {Stop::SendFalse, "send false"},
                                                {Stop::DropSender, "drop sender"},
                                                {Stop::SentBeforeStart, "sent before the task ran"}};
  for (const auto& k : k_kinds) {
    for (const auto& [stop, stop_name] : stops) {
      SCOPED_TRACE(std::string(k.name) + ", " + stop_name);
      Rig rig;
      sdk::TaskHandle<void> task;
      if (stop == Stop::SentBeforeStart) {
        // A long period: the only thing the task can see is the change.
        auto rx = rig.tx->subscribe();
        rig.tx->send(true);
        task = rig.spawn(k.kind, 10s, std::move(rx));
      } else {
        task = rig.spawn(k.kind, 10ms);
        ASSERT_TRUE(rig.work_script(k.kind).wait_for_calls(rig.work_op(k.kind), 2));
        switch (stop) {
          case Stop::SendTrue: rig.tx->send(true); break;
          case Stop::SendFalse: rig.tx->send(false); break;
          default: rig.tx.reset(); break;
        }
      }
      auto outcome = task.join_for(5s);
      ASSERT_TRUE(outcome.has_value()) << "the task did not end";
      ASSERT_TRUE(outcome->has_value()) << outcome->error().message();

      const auto farewells = rig.logs.with_message(k.farewell);
      ASSERT_EQ(farewells.size(), 1u);
      expect_event(farewells[0], LogLevel::Info, k.farewell);
      EXPECT_EQ(rig.logs.records().back().message, k.farewell);  // nothing after it
      if (stop == Stop::SentBeforeStart) {
        EXPECT_EQ(rig.work_calls(k.kind), 0u);
      }
    }
  }
}

TEST(BackgroundTasks, ZeroPeriodTicksEveryMillisecondInsteadOfSpinning) {
  for (const auto& k : k_kinds) {
    SCOPED_TRACE(k.name);
    Rig rig;
    const auto t0 = SteadyClock::now();
    auto task = rig.spawn(k.kind, 0ms);
    ASSERT_TRUE(rig.work_script(k.kind).wait_for_calls(rig.work_op(k.kind), 3));
    EXPECT_FALSE(task.is_finished());
    rig.stop_and_join(task);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
    // A 1 ms grid delivers at most one tick per elapsed millisecond.
    EXPECT_LE(rig.work_calls(k.kind), static_cast<std::size_t>(elapsed_ms) + 1);
  }
}

TEST(BackgroundTasks, AFlagRaisedDuringAFetchLetsThatTickFinishFirst) {
  const KindInfo fetching[] = {k_kinds[0], k_kinds[2]};
  for (const auto& k : fetching) {
    SCOPED_TRACE(k.name);
    Rig rig;
    rig.bus->script().hold("sys.metrics");
    auto task = rig.spawn(k.kind, 20ms);
    ASSERT_TRUE(rig.bus->script().wait_for_calls("sys.metrics", 1));
    rig.tx->send(true);
    // Held past the next tick's due time: the race after the work finds both
    // the tick and the change ready, and the change must survive a lost race.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(task.is_finished()) << "the flag interrupted the work";
    rig.bus->script().release("sys.metrics");
    auto outcome = task.join_for(5s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message();

    // The held tick stored its value and logged it; the shutdown came last.
    const auto records = rig.logs.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front().message, k.success);
    EXPECT_EQ(records.back().message, k.farewell);
    if (k.kind == Kind::Snapshot) {
      EXPECT_GE(rig.store->size(), 1u);
    } else {
      EXPECT_TRUE(rig.kv->value("metrics/latest/node-1").has_value());
    }
  }
}

TEST(BackgroundTasks, AnAbortedTaskStopsInsideItsRequestAndLogsNothing) {
  Rig rig;
  rig.bus->script().hold("sys.metrics");
  auto task = rig.spawn(Kind::Snapshot, 10ms);
  ASSERT_TRUE(rig.bus->script().wait_for_calls("sys.metrics", 1));
  task.abort();
  auto outcome = task.join_for(5s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().is_cancelled());
  rig.bus->script().release("sys.metrics");
  EXPECT_EQ(rig.store->set_calls().size(), 0u);
  EXPECT_TRUE(rig.logs.records().empty());
}

// ---------------------------------------------------------------------------
// Snapshot and key-value sync: what is written where

TEST(SnapshotTask, StoresThePayloadByteForByteUnderTheTimeReadAfterTheFetch) {
  const std::string payloads[] = {std::string(), "up 1\r\n\xff\x00 x  \n"s};
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.size());
    Rig rig;
    ScopedWallClock clock(1'000);
    rig.bus->set_metrics_text(payload);
    rig.bus->script().hold("sys.metrics");
    auto task = rig.spawn(Kind::Snapshot, 10ms);
    ASSERT_TRUE(rig.bus->script().wait_for_calls("sys.metrics", 1));
    ScopedWallClock::set(1'700'000'000'123);  // the reply arrives later
    rig.bus->script().release("sys.metrics");
    ASSERT_TRUE(rig.logs.wait_for("Metrics snapshot stored"));
    rig.stop_and_join(task);

    const auto sets = rig.store->set_calls();
    ASSERT_GE(sets.size(), 1u);
    EXPECT_EQ(sets[0].first, "metrics/snap/1700000000123");
    EXPECT_EQ(to_text(sets[0].second), payload);
    expect_event(rig.logs.with_message("Metrics snapshot stored").at(0), LogLevel::Debug, "Metrics snapshot stored",
                 {{"key", "metrics/snap/1700000000123"}});
  }
}

TEST(KvSyncTask, WritesThePayloadUnderTheLatestKeyOfTheModuleIdAsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"node-7", "up 1\n"},
      {"", "up 1\n"},                               // an empty id gives the bare prefix
      {"a/b c:\xc3\xbc%2F", "up 1\n"},              // no escaping of any kind
      {"node-7", std::string()},                    // an empty payload is an empty value
      {"node-7", "x\0\xff\r\n"s},    // bytes as they came
  };
  for (const auto& [id, payload] : cases) {
    SCOPED_TRACE("id \"" + id + "\", payload of " + std::to_string(payload.size()) + " bytes");
    Rig rig;
    rig.bus->set_metrics_text(payload);
    auto task = rig.spawn(Kind::KvSync, 10ms, rig.tx->subscribe(), std::nullopt, id);
    ASSERT_TRUE(rig.logs.wait_for("Metrics synced to KvStore"));
    rig.stop_and_join(task);

    const auto sets = rig.kv->set_calls();
    ASSERT_GE(sets.size(), 1u);
    EXPECT_EQ(sets[0].first, "metrics/latest/" + id);
    EXPECT_EQ(sets[0].second.as_string_view(), payload);
    EXPECT_EQ(rig.kv->keys(), std::vector<std::string>{"metrics/latest/" + id});
    expect_event(rig.logs.with_message("Metrics synced to KvStore").at(0), LogLevel::Debug,
                 "Metrics synced to KvStore");
  }
}

// ---------------------------------------------------------------------------
// Retention: which keys go

TEST(RetentionTask, DeletesInListOrderOnlyParsableKeysStrictlyOlderThanTheCutoff) {
  Rig rig;
  ScopedWallClock clock(10'000'000);
  const std::uint64_t retention_ms = 60'000;  // cutoff 9'940'000
  const std::pair<std::string, bool> keys[] = {
      {"metrics/snap/9940000", false},  // exactly at the cutoff: kept
      {"metrics/snap/9939999", true},   // one millisecond older
      {"metrics/snap/+12", true},
      {"metrics/snap/", false},
      {"metrics/snap/0012", true},
      {"metrics/snap/+", false},
      {"metrics/snap/-5", false},
      {"metrics/snap/12a", false},
      {"metrics/snap/ 12", false},
      {"metrics/snap/18446744073709551616", false},  // out of range, never deleted
      {"metrics/snap/18446744073709551615", false},
      {"metrics/snap/9999999", false},
      {"metrics/snap/0", true},
      {"metrics/other/1", false},
  };
  std::vector<std::string> expected_deleted;
  std::vector<std::string> expected_kept;
  for (const auto& [key, old] : keys) {
    rig.store->put(key, "x");
    (old ? expected_deleted : expected_kept).push_back(key);
  }

  auto task = rig.spawn(Kind::Retention, 10ms, rig.tx->subscribe(), retention_ms);
  // Two more listings after the pruning: the survivors are never selected.
  ASSERT_TRUE(rig.store->script().wait_for_calls("list_keys", 3));
  rig.stop_and_join(task);

  for (const auto& prefix : rig.store->list_keys_calls()) EXPECT_EQ(prefix, "metrics/snap/");
  const auto deletes = rig.store->delete_batch_calls();
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0], expected_deleted);
  EXPECT_EQ(rig.store->keys(), expected_kept);

  const auto records = rig.logs.records();
  ASSERT_EQ(records.size(), 2u);
  expect_event(records[0], LogLevel::Debug, "Pruned old metric snapshots", {{"pruned", "4"}});
  expect_event(records[1], LogLevel::Info, "Retention task shutting down");
}

TEST(RetentionTask, NothingOldEnoughMeansNoDeleteRequestAndNoEvent) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::optional<std::uint64_t> retention_ms;
    std::vector<std::string> keys;
    bool lists;
  };
  const Case cases[] = {
      {"every key is recent", 1'000'000, 1'000, {"metrics/snap/999000", "metrics/snap/1000000"}, true},
      {"retention longer than the time since the epoch: cutoff 0", 5'000, 60'000, {"metrics/snap/0"}, true},
      {"no retention period at all: nothing is even listed", 10'000'000, std::nullopt, {"metrics/snap/0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ScopedWallClock clock(c.now);
    for (const auto& key : c.keys) rig.store->put(key, "x");
    auto task = rig.spawn(Kind::Retention, 10ms, rig.tx->subscribe(), c.retention_ms);
    if (c.lists) {
      ASSERT_TRUE(rig.store->script().wait_for_calls("list_keys", 3));
    } else {
      std::this_thread::sleep_for(100ms);  // ten periods
      EXPECT_FALSE(task.is_finished());
      EXPECT_EQ(rig.store->script().calls("list_keys"), 0u);
    }
    rig.stop_and_join(task);

    EXPECT_EQ(rig.store->script().calls("delete_batch"), 0u);
    EXPECT_EQ(rig.store->keys(), c.keys);
    const auto records = rig.logs.records();
    ASSERT_EQ(records.size(), 1u);
    expect_event(records[0], LogLevel::Info, "Retention task shutting down");
  }
}

TEST(RetentionTask, ReportsTheCountTheStoreGivesNotTheNumberRequested) {
  Rig rig;
  ScopedWallClock clock(1'000'000);
  rig.store->put("metrics/snap/1", "x");
  rig.store->put("metrics/snap/2", "x");
  rig.store->report_delete_count(7);
  auto task = rig.spawn(Kind::Retention, 10ms, rig.tx->subscribe(), 1'000);
  ASSERT_TRUE(rig.logs.wait_for("Pruned old metric snapshots"));
  rig.stop_and_join(task);
  expect_event(rig.logs.with_message("Pruned old metric snapshots").at(0), LogLevel::Debug,
               "Pruned old metric snapshots", {{"pruned", "7"}});
}

// ---------------------------------------------------------------------------
// Failures: one WARN each, and the task carries on at its next tick

TEST(BackgroundTasks, AFailedStepIsLoggedAndTheNextTickWorksAgain) {
  enum class Fake { Bus, Store, Kv };
  struct Case {
    Kind kind;
    Fake fake;
    const char* op;
    const char* warning;
    Fields extra;  // fields before `error`
    const char* success;
  };
  const Case cases[] = {
      {Kind::Snapshot, Fake::Bus, "sys.metrics", "Failed to fetch sys.metrics", {}, "Metrics snapshot stored"},
      {Kind::Snapshot, Fake::Store, "set", "Failed to store metrics snapshot", {}, "Metrics snapshot stored"},
      {Kind::KvSync, Fake::Bus, "sys.metrics", "Failed to fetch sys.metrics for KV sync", {},
       "Metrics synced to KvStore"},
      {Kind::KvSync, Fake::Kv, "set", "Failed to sync metrics to KvStore", {}, "Metrics synced to KvStore"},
      {Kind::Retention, Fake::Store, "list_keys", "Failed to list snapshot keys for retention", {},
       "Pruned old metric snapshots"},
      {Kind::Retention, Fake::Store, "delete_batch", "Failed to prune snapshots", {{"count", "2"}},
       "Pruned old metric snapshots"},
  };
  const auto error = sdk::QorError::internal("host said no").with_details("slot 3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    Rig rig;
    ScopedWallClock clock(1'000'000);
    rig.store->put("metrics/snap/1", "x");  // old enough for retention 1000
    rig.store->put("metrics/snap/2", "x");
    CallScript& script = c.fake == Fake::Bus     ? rig.bus->script()
                         : c.fake == Fake::Store ? rig.store->script()
                                                 : rig.kv->script();
    script.fail(c.op, error);  // once: the next tick gets through

    auto task = rig.spawn(c.kind, 10ms, rig.tx->subscribe(), 1'000);
    ASSERT_TRUE(rig.logs.wait_for(c.success));
    rig.stop_and_join(task);

    const auto records = rig.logs.records();
    ASSERT_GE(records.size(), 2u);
    Fields fields = c.extra;
    fields.emplace_back("error", "[Internal] host said no: slot 3");
    expect_event(records[0], LogLevel::Warn, c.warning, fields);
    EXPECT_EQ(records[1].message, c.success);
    EXPECT_EQ(rig.logs.count(c.warning), 1u);
  }
}

TEST(RetentionTask, KeysWhoseDeleteFailedAreSelectedAgainNextTick) {
  Rig rig;
  ScopedWallClock clock(1'000'000);
  rig.store->put("metrics/snap/1", "x");
  rig.store->put("metrics/snap/2", "x");
  rig.store->script().fail("delete_batch", sdk::QorError::internal("busy"));
  auto task = rig.spawn(Kind::Retention, 10ms, rig.tx->subscribe(), 1'000);
  ASSERT_TRUE(rig.logs.wait_for("Pruned old metric snapshots"));
  rig.stop_and_join(task);
  const auto deletes = rig.store->delete_batch_calls();
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0], deletes[1]);
  EXPECT_TRUE(rig.store->keys().empty());
}

// ---------------------------------------------------------------------------
// A wall clock before the Unix epoch: the tick is skipped with a warning and
// the task goes on; it works again once the clock is sane.

TEST(BackgroundTasks, AClockBeforeTheEpochSkipsTheTickAndTheTaskGoesOn) {
  struct Case {
    Kind kind;
    const char* warning;
  };
  const Case cases[] = {
      {Kind::Snapshot, "System clock is before the Unix epoch; skipping snapshot"},
      {Kind::Retention, "System clock is before the Unix epoch; skipping retention"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    Rig rig;
    ScopedWallClock clock(-5);
    rig.store->put("metrics/snap/1", "x");
    auto task = rig.spawn(c.kind, 10ms, rig.tx->subscribe(), 1'000);
    ASSERT_TRUE(rig.logs.wait_for(c.warning, 2));
    if (c.kind == Kind::Snapshot) {
      EXPECT_GE(rig.bus->script().calls("sys.metrics"), 2u);  // the clock is read after the fetch
      EXPECT_TRUE(rig.store->set_calls().empty());
    } else {
      EXPECT_EQ(rig.store->script().calls("list_keys"), 0u);
    }
    expect_event(rig.logs.with_message(c.warning).at(0), LogLevel::Warn, c.warning);

    ScopedWallClock::set(5'000);
    if (c.kind == Kind::Snapshot) {
      ASSERT_TRUE(rig.logs.wait_for("Metrics snapshot stored"));
      EXPECT_TRUE(rig.store->value("metrics/snap/5000").has_value());
    } else {
      ASSERT_TRUE(rig.logs.wait_for("Pruned old metric snapshots"));
      EXPECT_FALSE(rig.store->value("metrics/snap/1").has_value());
    }
    rig.stop_and_join(task);
  }
}
