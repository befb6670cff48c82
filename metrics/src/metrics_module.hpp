/*
 * Declares the module class the plug-in exports, its query handlers and the state they share. init
 * fills config_ and the client pointers, on_ready fills tasks_ and shutdown_tx_, and shutdown
 * empties them again, so every handler must cope with null clients. Timing gathers the durations
 * that tests replace through set_timing.
 */
#pragma once
// The metrics module: archives the node's metrics text as snapshots, prunes
// and syncs them, and answers current, history and snapshot queries.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "query.hpp"
#include "qor/sdk/module.hpp"
#include "qor/sdk/runtime.hpp"
#include "qor/sdk/services.hpp"
#include "snapshot.hpp"

namespace qor::metrics {

// The target name attached to every log line the module writes.
inline constexpr std::string_view k_log_target = "qor_metrics";

class MetricsModule final : public sdk::QorModule {
 public:
  MetricsModule() = default;

  sdk::Result<void> init(const sdk::ModuleContext& context) override;
  asio::awaitable<sdk::Result<void>> on_ready(const sdk::ModuleContext& context) override;
  sdk::Result<sdk::Response> handle(sdk::Message message, const sdk::RequestContext& context) override;
  sdk::ModuleMetadata metadata() override;
  sdk::HealthStatus health_check() override;
  sdk::Result<void> shutdown() override;

  const std::string& module_id() const noexcept { return module_id_; }
  const MetricsConfig& config() const noexcept { return config_; }
  // Counts the tasks that on_ready spawned, including any that have since finished; shutdown
  // brings it back to zero.
  std::size_t task_count() const noexcept { return tasks_.size(); }

  // How long shutdown waits for each task, and the fixed periods of the
  // retention and key-value sync tasks; tests shorten them.
  struct Timing {
    std::chrono::milliseconds task_wait = std::chrono::seconds(2);
    std::chrono::milliseconds retention_period = std::chrono::seconds(60);
    std::chrono::milliseconds kv_sync_period = std::chrono::seconds(60);
    // Its one-second default makes the snapshot period equal snapshot_interval_secs read as
    // seconds.
    std::chrono::milliseconds snapshot_unit = std::chrono::seconds(1);  // one snapshot_interval_secs
  };
  // The periods are read when on_ready spawns the tasks and task_wait when shutdown runs, so set
  // the timing before on_ready.
  void set_timing(Timing timing) { timing_ = timing; }

 private:
  asio::awaitable<sdk::Result<sdk::Response>> route_message(sdk::Message message);
  asio::awaitable<sdk::Result<sdk::Response>> handle_current(std::shared_ptr<sdk::MessageBusClient> bus,
                                                             std::string correlation_id);
  asio::awaitable<sdk::Result<sdk::Response>> handle_snapshots(const sdk::Message& message);
  asio::awaitable<sdk::Result<sdk::Response>> handle_history(const sdk::Message& message);
  asio::awaitable<sdk::Result<SnapshotRange>> fetch_range(std::uint64_t from_ms, std::uint64_t to_ms,
                                                          std::uint64_t limit);

  std::string module_id_;
  MetricsConfig config_;
  std::vector<sdk::TaskHandle<void>> tasks_;
  // Set by init and used by handle and shutdown; on_ready spawns its tasks on the current runtime
  // instead.
  sdk::RuntimeHandle runtime_handle_;
  std::shared_ptr<sdk::MessageBusClient> message_bus_;
  std::shared_ptr<sdk::LocalStoreClient> local_store_;
  std::shared_ptr<sdk::KvStoreClient> kv_store_;
  // Engaged from on_ready until shutdown; the background tasks hold its receivers and end once it
  // is closed.
  std::optional<ShutdownSender> shutdown_tx_;
  Timing timing_;
};

}  // namespace qor::metrics
