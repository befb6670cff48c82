#include "snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "qor/sdk/log.hpp"
#include "qor/sdk/message.hpp"

namespace qor::metrics {

namespace detail {

// Lets tests stand in for the system clock (a null pointer is the system
// clock). Not part of the public header: only tests declare it.
using WallClock = std::optional<std::uint64_t> (*)();
WallClock exchange_wall_clock(WallClock clock) noexcept;

}  // namespace detail

namespace {

std::atomic<detail::WallClock> g_wall_clock{nullptr};

std::optional<std::uint64_t> system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return std::nullopt;
  // Truncation is flooring here: the duration is not negative.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// The loop all three tasks share: the interval's first tick is due at once and
// only arms the grid; after that every tick races the shutdown flag. The flag's
// value is never looked at: any change, or its closing, ends the task. A tick's
// work always runs to its end; a change raised meanwhile is seen at the next
// race. Cancellation (an aborted task, a dropped runtime) unwinds from whatever
// wait the task is in and logs nothing.
template <class Work>
asio::awaitable<void> run_periodic(std::chrono::milliseconds period, ShutdownReceiver shutdown, Work work,
                                   std::string_view farewell) {
  // The timer refuses a period that is not positive; a zero period (only
  // reachable after an init that failed its checks) must not spin either.
  sdk::Interval interval(std::max(period, std::chrono::milliseconds(1)));
  co_await interval.tick();
  for (;;) {
    // The race waits on a copy of the receiver: when the tick wins while a
    // change is already pending, the losing wait may still have marked that
    // change seen on its receiver. The copy takes that loss; `shutdown` keeps
    // the change unseen, so the next round's copy finds it at once.
    ShutdownReceiver watcher = shutdown;
    auto tick = interval.tick();
    auto changed = watcher.changed();
    auto next = co_await sdk::race(std::move(tick), std::move(changed));
    if (next.index() == 1) break;
    auto step = work();
    co_await std::move(step);
  }
  QOR_LOG_INFO(k_snapshot_log_target, farewell);
}

asio::awaitable<void> take_snapshot(const std::shared_ptr<sdk::MessageBusClient>& bus,
                                    sdk::LocalStoreClient& store) {
  auto fetch = fetch_metrics(bus);
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    QOR_LOG_WARN(k_snapshot_log_target, "Failed to fetch sys.metrics", {"error", fetched.error()});
    co_return;
  }
  // The key names the moment the text arrived, not the moment it was asked for.
  const auto now = now_ms();
  if (!now) {
    QOR_LOG_WARN(k_snapshot_log_target, "System clock is before the Unix epoch; skipping snapshot");
    co_return;
  }
  std::string key(k_snapshot_prefix);
  key += std::to_string(*now);
  auto set = store.set(key, fetched->to_vector());
  auto stored = co_await std::move(set);
  if (stored) {
    QOR_LOG_DEBUG(k_snapshot_log_target, "Metrics snapshot stored", {"key", key});
  } else {
    QOR_LOG_WARN(k_snapshot_log_target, "Failed to store metrics snapshot", {"error", stored.error()});
  }
}

// No retention period (one too long to count in milliseconds) keeps every
// snapshot, so there is nothing to list.
asio::awaitable<void> prune_snapshots(sdk::LocalStoreClient& store, std::optional<std::uint64_t> retention_ms) {
  if (!retention_ms) co_return;
  const auto now = now_ms();
  if (!now) {
    QOR_LOG_WARN(k_snapshot_log_target, "System clock is before the Unix epoch; skipping retention");
    co_return;
  }
  const std::uint64_t cutoff = *now > *retention_ms ? *now - *retention_ms : 0;

  auto list = store.list_keys(k_snapshot_prefix);
  auto listed = co_await std::move(list);
  if (!listed) {
    QOR_LOG_WARN(k_snapshot_log_target, "Failed to list snapshot keys for retention", {"error", listed.error()});
    co_return;
  }
  // Keys that do not parse are never selected: an unreadable key is kept
  // rather than guessed at.
  std::vector<std::string> old;
  for (std::string& key : *listed) {
    const auto ts = parse_snap_ts(key);
    if (ts && *ts < cutoff) old.push_back(std::move(key));
  }
  if (old.empty()) co_return;

  auto remove = store.delete_batch(old);
  auto deleted = co_await std::move(remove);
  if (deleted) {
    QOR_LOG_DEBUG(k_snapshot_log_target, "Pruned old metric snapshots", {"pruned", *deleted});
  } else {
    QOR_LOG_WARN(k_snapshot_log_target, "Failed to prune snapshots", {"count", old.size()},
                 {"error", deleted.error()});
  }
}

asio::awaitable<void> sync_latest(const std::shared_ptr<sdk::MessageBusClient>& bus, sdk::KvStoreClient& kv,
                                  const std::string& key) {
  auto fetch = fetch_metrics(bus);
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    QOR_LOG_WARN(k_snapshot_log_target, "Failed to fetch sys.metrics for KV sync", {"error", fetched.error()});
    co_return;
  }
  auto set = kv.set(key, std::move(*fetched));
  auto synced = co_await std::move(set);
  if (synced) {
    QOR_LOG_DEBUG(k_snapshot_log_target, "Metrics synced to KvStore");
  } else {
    QOR_LOG_WARN(k_snapshot_log_target, "Failed to sync metrics to KvStore", {"error", synced.error()});
  }
}

}  // namespace

namespace detail {

WallClock exchange_wall_clock(WallClock clock) noexcept { return g_wall_clock.exchange(clock); }

}  // namespace detail

std::optional<std::uint64_t> now_ms() {
  if (const detail::WallClock clock = g_wall_clock.load()) return clock();
  return system_now_ms();
}

std::optional<std::uint64_t> parse_snap_ts(std::string_view key) {
  if (!key.starts_with(k_snapshot_prefix)) return std::nullopt;
  std::string_view digits = key.substr(k_snapshot_prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

asio::awaitable<sdk::Result<sdk::Bytes>> fetch_metrics(std::shared_ptr<sdk::MessageBusClient> bus) {
  sdk::Message request("sys.metrics", sdk::Bytes());
  auto ask = bus->request("sys", std::move(request), k_sys_timeout_ms);
  auto reply = co_await std::move(ask);
  if (!reply) co_return sdk::fail(std::move(reply.error()));
  co_return std::move(reply->payload);
}

asio::awaitable<void> snapshot_task(std::shared_ptr<sdk::MessageBusClient> bus,
                                    std::shared_ptr<sdk::LocalStoreClient> store,
                                    std::chrono::milliseconds period, ShutdownReceiver shutdown) {
  auto work = [&bus, &store] { return take_snapshot(bus, *store); };
  auto loop = run_periodic(period, std::move(shutdown), work, "Snapshot task shutting down");
  co_await std::move(loop);
}

asio::awaitable<void> retention_task(std::shared_ptr<sdk::LocalStoreClient> store,
                                     std::optional<std::uint64_t> retention_ms, ShutdownReceiver shutdown,
                                     std::chrono::milliseconds period) {
  auto work = [&store, retention_ms] { return prune_snapshots(*store, retention_ms); };
  auto loop = run_periodic(period, std::move(shutdown), work, "Retention task shutting down");
  co_await std::move(loop);
}

asio::awaitable<void> kv_sync_task(std::shared_ptr<sdk::MessageBusClient> bus, std::shared_ptr<sdk::KvStoreClient> kv,
                                   std::string module_id, std::chrono::milliseconds period,
                                   ShutdownReceiver shutdown) {
  // The id goes into the key as it is, unescaped; an empty id is allowed.
  const std::string key = std::string(k_latest_prefix) + module_id;
  auto work = [&bus, &kv, &key] { return sync_latest(bus, *kv, key); };
  auto loop = run_periodic(period, std::move(shutdown), work, "KV sync task shutting down");
  co_await std::move(loop);
}

}  // namespace qor::metrics
