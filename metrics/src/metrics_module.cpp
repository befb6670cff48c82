/*
 * Carries the module through its lifecycle and answers its queries. init stores the context's
 * clients and the configuration, then checks it. on_ready registers the scrape endpoint over the
 * bus and spawns the background tasks, which all watch one shutdown flag. shutdown raises and
 * closes that flag, waits for the tasks and then drops the clients. handle runs each request to
 * completion on the stored runtime and routes it by topic, either to a fetch of the node's current
 * metrics or to a scan of stored snapshots, which yields a time range written within the bus's
 * reply size.
 */
#include "metrics_module.hpp"

#include <algorithm>

#include "qor/sdk/conversions.hpp"
#include "qor/sdk/log.hpp"

namespace qor::metrics {

using sdk::QorError;
using sdk::Result;

namespace {

// These are exact topics for the three queries; any topic that begins with k_scrape_prefix counts
// as a scrape and is answered like a current query.
constexpr std::string_view k_current_topic = "metrics.query.current";
constexpr std::string_view k_history_topic = "metrics.query.history";
constexpr std::string_view k_snapshots_topic = "metrics.query.snapshots";
constexpr std::string_view k_scrape_prefix = "http.endpoint.";

// Every reply carries the request's correlation id, so the caller can match it to its request.
sdk::Response reply(std::string_view topic, sdk::Bytes payload, const std::string& correlation_id) {
  return sdk::Response::reply(sdk::Message(std::string(topic), std::move(payload)).with_correlation_id(correlation_id));
}

// Seconds to milliseconds, none when the product leaves the 64-bit range.
std::optional<std::uint64_t> secs_to_ms(std::uint64_t secs) {
  // UINT64_MAX / 1000 is 18446744073709551, the largest count whose product still fits; one more
  // second would wrap instead of failing.
  if (secs > UINT64_MAX / 1000) return std::nullopt;
  return secs * 1000;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

Result<void> MetricsModule::init(const sdk::ModuleContext& context) {
  module_id_ = context.id;
  auto config = read_metrics_config(context.config);
  if (!config) {
    // An unreadable configuration is not fatal: the whole struct falls back to its defaults, never
    // a partial mix of read and default fields.
    QOR_LOG_WARN(k_log_target, "Invalid metrics config, using defaults", {"error", config.error().message});
    config = MetricsConfig{};
  }
  config_ = std::move(*config);  // stored before it is checked
  // The clients are stored even when a check below fails, so a later shutdown still finds and
  // releases them.
  runtime_handle_ = context.runtime_handle;
  message_bus_ = context.message_bus;
  local_store_ = context.local_store;
  kv_store_ = context.kv_store;

  if (!message_bus_) {
    return sdk::fail(QorError::init_failed("MessageBus required \xE2\x80\x94 declare messaging.request capability"));
  }
  // Because these checks run after storing, a failed init leaves config_ holding the rejected
  // values; on_ready clamps the interval for that case.
  if (config_.snapshot_interval_secs < k_min_snapshot_interval_secs) {
    return sdk::fail(QorError::config_error("snapshot_interval_secs must be >= 5"));
  }
  if (config_.retention_secs < k_min_retention_secs) {
    return sdk::fail(QorError::config_error("retention_secs must be >= 60"));
  }
  QOR_LOG_INFO(k_log_target, "qor-metrics v2 initialized", {"module_id", module_id_});
  return {};
}

asio::awaitable<Result<void>> MetricsModule::on_ready(const sdk::ModuleContext&) {
  if (!message_bus_) co_return sdk::fail(QorError::init_failed("MessageBus not available in on_ready"));
  // The local reference keeps the bus client alive across the awaits below, even if shutdown
  // resets message_bus_ in the meantime.
  std::shared_ptr<sdk::MessageBusClient> bus = message_bus_;

  // A fresh flag; dropping the previous sender closes it, which ends the
  // tasks of an earlier call at their next wait.
  auto [sender, receiver] = sdk::Watch<bool>::channel(false);
  shutdown_tx_.reset();
  shutdown_tx_.emplace(std::move(sender));

  std::string document;
  try {
    // A dynamic document: written compactly with its members in ascending key order.
    const nlohmann::json registration = {
        {"topic_pattern", "http.endpoint.GET." + config_.endpoint_path},
        {"required_capability", "http.endpoint"},
        {"description", "Prometheus metrics scrape endpoint"},
    };
    // dump can throw, for instance on an endpoint path that is not valid UTF-8, which is why
    // serialisation sits inside the try.
    document = registration.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return sdk::fail(QorError::internal(std::string("Failed to serialize endpoint registration: ") + e.what()));
  }

  sdk::Message registration("sys.endpoints.register", sdk::Bytes::from_string(std::move(document)));
  // Every awaited operation is named first: g++ 12 destroys temporaries of a
  // co_await expression twice when the await throws (as a cancelled one does).
  auto request = bus->request("sys", std::move(registration), k_sys_timeout_ms);
  auto registered = co_await std::move(request);
  // A failed registration only logs: the module still becomes ready and the query topics keep
  // working.
  if (registered) {
    QOR_LOG_INFO(k_log_target, "Gantrel endpoint registered", {"path", config_.endpoint_path});
  } else {
    QOR_LOG_WARN(k_log_target,
                 "Failed to register Gantrel endpoint \xE2\x80\x94 scraping via Gantrel will not work",
                 {"error", registered.error()});
  }

  // The tasks go to the runtime that runs this call.
  sdk::RuntimeHandle runtime = sdk::current_runtime();
  if (local_store_) {
    // An interval below the minimum only gets here after an init that failed
    // its checks; the task never runs faster than the minimum.
    const std::uint64_t interval = std::max(config_.snapshot_interval_secs, k_min_snapshot_interval_secs);
    // The period is snapshot_unit times the interval, which is 30 seconds with the defaults.
    auto snapshot = snapshot_task(bus, local_store_, timing_.snapshot_unit * static_cast<std::int64_t>(interval),
                                  receiver);
    tasks_.push_back(runtime->spawn(std::move(snapshot)));
    // A retention too large to express in milliseconds is passed as no value rather than as a
    // wrapped one.
    auto retention = retention_task(local_store_, secs_to_ms(config_.retention_secs), receiver,
                                    timing_.retention_period);
    tasks_.push_back(runtime->spawn(std::move(retention)));
  }
  // At most three tasks are spawned: the snapshot and retention tasks only when there is a local
  // store, and the sync task only when it is enabled and a key-value store exists.
  if (config_.kv_sync_enabled && kv_store_) {
    auto sync = kv_sync_task(bus, kv_store_, module_id_, timing_.kv_sync_period, receiver);
    tasks_.push_back(runtime->spawn(std::move(sync)));
  }
  QOR_LOG_INFO(k_log_target, "qor-metrics v2 ready", {"module_id", module_id_}, {"tasks", tasks_.size()});
  co_return Result<void>{};
}

sdk::ModuleMetadata MetricsModule::metadata() {
  return sdk::ModuleMetadataBuilder()
      .name("qor-metrics")
      .version("2.0.6")
      .description("Prometheus exporter and historical metrics archive for QOR clusters")
      .author("QOR Team")
      .runtime(sdk::RuntimeTarget::Native)
      .tags({"metrics", "observability", "prometheus"});
}

// Before on_ready tasks_ is empty, so a module that has a bus reports healthy; after shutdown the
// bus is gone and it reports unhealthy.
sdk::HealthStatus MetricsModule::health_check() {
  if (!message_bus_) return sdk::HealthStatus::unhealthy("MessageBus not available");
  for (const auto& task : tasks_) {
    if (task.is_finished()) return sdk::HealthStatus::degraded("One or more background tasks have stopped");
  }
  return sdk::HealthStatus::healthy();
}

Result<void> MetricsModule::shutdown() {
  QOR_LOG_INFO(k_log_target, "qor-metrics shutting down", {"module_id", module_id_});
  if (shutdown_tx_) {
    // Moving out of an optional leaves it engaged, holding a moved-from sender, so the reset is
    // what empties shutdown_tx_ and makes a second shutdown skip this block.
    std::optional<ShutdownSender> sender = std::move(shutdown_tx_);
    shutdown_tx_.reset();
    sender->send(true);  // with no receiver left the value stays as it is
    sender.reset();      // closes the flag
  }
  // A moved-from vector is only valid, not guaranteed empty, so it is cleared to make task_count
  // read zero afterwards.
  std::vector<sdk::TaskHandle<void>> tasks = std::move(tasks_);
  tasks_.clear();
  if (runtime_handle_) {
    // One wait after another, each at most task_wait from its own start; a
    // task still busy then is left running on the runtime.
    const auto limit = timing_.task_wait;
    // The waits run one after another, so three tasks at the default two seconds can hold shutdown
    // for up to six seconds.
    runtime_handle_->block_on([](std::vector<sdk::TaskHandle<void>> tasks,
                                 std::chrono::milliseconds limit) -> asio::awaitable<void> {
      for (auto& task : tasks) {
        auto join = task.async_join_for(limit);
        auto joined = co_await std::move(join);
        (void)joined;
      }
    }(std::move(tasks), limit));
  } else {
    // Without a runtime there is nothing to wait on, so the tasks are cancelled outright.
    for (auto& task : tasks) task.abort();
  }
  // The clients are released only after the tasks have been joined or left behind.
  message_bus_.reset();
  local_store_.reset();
  kv_store_.reset();
  runtime_handle_.reset();
  QOR_LOG_INFO(k_log_target, "qor-metrics shutdown complete", {"module_id", module_id_});
  return {};
}

// ---------------------------------------------------------------------------
// Requests

Result<sdk::Response> MetricsModule::handle(sdk::Message message, const sdk::RequestContext&) {
  // Blocks the calling thread until the routed coroutine finishes on the stored runtime; before
  // init and after shutdown the handle is empty.
  if (!runtime_handle_) return sdk::fail(QorError::init_failed("runtime_handle required"));
  return runtime_handle_->block_on(route_message(std::move(message)));
}

asio::awaitable<Result<sdk::Response>> MetricsModule::route_message(sdk::Message message) {
  if (!message_bus_) co_return sdk::fail(QorError(sdk::ErrorCode::ServiceUnavailable, "Module not ready"));
  const std::string& topic = message.topic;
  // With the default path the registered topic is http.endpoint.GET./api/v1/metrics, which matches
  // the prefix here.
  if (topic.starts_with(k_scrape_prefix) || topic == k_current_topic) {
    auto current = handle_current(message_bus_, message.correlation_id);
    co_return co_await std::move(current);
  }
  if (topic == k_history_topic) {
    auto history = handle_history(message);
    co_return co_await std::move(history);
  }
  if (topic == k_snapshots_topic) {
    auto snapshots = handle_snapshots(message);
    co_return co_await std::move(snapshots);
  }
  co_return sdk::fail(QorError(sdk::ErrorCode::NotFound, "Unknown topic: " + topic));
}

asio::awaitable<Result<sdk::Response>> MetricsModule::handle_current(std::shared_ptr<sdk::MessageBusClient> bus,
                                                                     std::string correlation_id) {
  // The bus arrives by value, so the handler owns a reference to it for the whole fetch.
  auto fetch = fetch_metrics(std::move(bus));
  auto metrics = co_await std::move(fetch);
  if (!metrics) {
    co_return sdk::fail(
        QorError(sdk::ErrorCode::ServiceUnavailable, "sys.metrics unavailable: " + metrics.error().to_string()));
  }
  co_return reply("metrics.query.current.reply", std::move(*metrics), correlation_id);
}

asio::awaitable<Result<sdk::Response>> MetricsModule::handle_snapshots(const sdk::Message& message) {
  auto query = read_snapshots_query(message.payload.as_string_view());
  if (!query) co_return sdk::fail(QorError::invalid_message("Invalid payload: " + query.error().message));
  // The limit passes through as given; select_range caps it at k_max_results.
  auto fetch = fetch_range(query->from_ms, query->to_ms, query->limit);
  auto range = co_await std::move(fetch);
  if (!range) co_return sdk::fail(std::move(range.error()));
  constexpr std::string_view topic = "metrics.query.snapshots.reply";
  // The budget depends on the topic and the correlation id. The writer leaves out snapshots that
  // would push the reply past it and then marks the reply truncated.
  const std::size_t budget = sdk::max_reply_payload_bytes(topic, message.correlation_id);
  co_return reply(topic, sdk::Bytes::from_string(write_snapshots_response(*range, budget)), message.correlation_id);
}

asio::awaitable<Result<sdk::Response>> MetricsModule::handle_history(const sdk::Message& message) {
  auto query = read_history_query(message.payload.as_string_view());
  if (!query) co_return sdk::fail(QorError::invalid_message("Invalid payload: " + query.error().message));
  // The cap is applied here as well because the history writer counts its line entries against
  // this same cap.
  const std::uint64_t cap = std::min(query->limit, k_max_results);
  auto fetch = fetch_range(query->from_ms, query->to_ms, cap);
  auto range = co_await std::move(fetch);
  if (!range) co_return sdk::fail(std::move(range.error()));
  constexpr std::string_view topic = "metrics.query.history.reply";
  const std::size_t budget = sdk::max_reply_payload_bytes(topic, message.correlation_id);
  co_return reply(topic, sdk::Bytes::from_string(write_history_response(*range, query->name, cap, budget)),
                  message.correlation_id);
}

asio::awaitable<Result<SnapshotRange>> MetricsModule::fetch_range(std::uint64_t from_ms, std::uint64_t to_ms,
                                                                  std::uint64_t limit) {
  if (!local_store_) co_return sdk::fail(QorError(sdk::ErrorCode::ServiceUnavailable, "LocalStore not available"));
  // The local copy holds the store client through the scan, even if shutdown clears local_store_
  // in the meantime.
  std::shared_ptr<sdk::LocalStoreClient> store = local_store_;
  auto scan = store->scan(k_snapshot_prefix);
  auto scanned = co_await std::move(scan);
  if (!scanned) co_return sdk::fail(QorError::internal("Failed to scan snapshots: " + scanned.error().to_string()));
  // Keys that do not parse as snapshot timestamps, or that fall outside the range, are skipped by
  // select_range.
  co_return select_range(std::move(*scanned), from_ms, to_ms, limit);
}

}  // namespace qor::metrics
