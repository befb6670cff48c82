#pragma once
// The module's configuration and its reader.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/sdk/error.hpp"

namespace qor::metrics {

struct MetricsConfig {
  std::uint64_t snapshot_interval_secs = 30;
  std::uint64_t retention_secs = 3600;
  std::string endpoint_path = "/api/v1/metrics";
  bool kv_sync_enabled = true;

  friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

inline constexpr std::uint64_t k_min_snapshot_interval_secs = 5;
inline constexpr std::uint64_t k_min_retention_secs = 60;

// Reads the configuration from the context's JSON value: an object (members
// by key; unknown keys skipped; absent keys default), an array (fields in
// declaration order, at most four), or a fault. A fault's message is the read
// error's text; the caller falls back to the defaults as a whole.
[[nodiscard]] sdk::Result<MetricsConfig> read_metrics_config(const nlohmann::json& value);

}  // namespace qor::metrics
