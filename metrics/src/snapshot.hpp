#pragma once
// The background tasks that keep the metrics archive, and the snapshot key
// format they share with the query handlers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
// On Windows, Asio brings in windows.h and its ERROR macro, which would clash
// with the generated wire enumerant; kj undoes it (and is empty elsewhere).
#include <kj/windows-sanity.h>

#include "qor/sdk/bytes.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/runtime.hpp"
#include "qor/sdk/services.hpp"

namespace qor::metrics {

inline constexpr std::string_view k_snapshot_prefix = "metrics/snap/";
inline constexpr std::string_view k_latest_prefix = "metrics/latest/";
inline constexpr std::string_view k_snapshot_log_target = "qor_metrics::snapshot";
inline constexpr std::uint64_t k_sys_timeout_ms = 5000;

// Raised (any new value) or closed (sender dropped) to stop the tasks.
using ShutdownReceiver = sdk::Watch<bool>::Receiver;
using ShutdownSender = sdk::Watch<bool>::Sender;

// Wall-clock milliseconds since the Unix epoch; none for a clock set before it.
std::optional<std::uint64_t> now_ms();

// The time of a snapshot key: "metrics/snap/", an optional '+', then one or
// more ASCII digits and nothing else, not above 2^64 - 1.
std::optional<std::uint64_t> parse_snap_ts(std::string_view key);

// Asks the platform ("sys.metrics" on target "sys", 5000 ms) for the node's
// metrics text; yields the reply's payload.
asio::awaitable<sdk::Result<sdk::Bytes>> fetch_metrics(std::shared_ptr<sdk::MessageBusClient> bus);

// Each task does its first work one period after it starts, then on a fixed
// grid, until the shutdown flag changes or closes. Failures are logged and
// never end a task.
asio::awaitable<void> snapshot_task(std::shared_ptr<sdk::MessageBusClient> bus,
                                    std::shared_ptr<sdk::LocalStoreClient> store,
                                    std::chrono::milliseconds period, ShutdownReceiver shutdown);

// `retention_ms` none: a retention period too long to express in milliseconds,
// which keeps everything.
asio::awaitable<void> retention_task(std::shared_ptr<sdk::LocalStoreClient> store,
                                     std::optional<std::uint64_t> retention_ms, ShutdownReceiver shutdown,
                                     std::chrono::milliseconds period = std::chrono::seconds(60));

asio::awaitable<void> kv_sync_task(std::shared_ptr<sdk::MessageBusClient> bus, std::shared_ptr<sdk::KvStoreClient> kv,
                                   std::string module_id, std::chrono::milliseconds period,
                                   ShutdownReceiver shutdown);

}  // namespace qor::metrics
