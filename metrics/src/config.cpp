/*
 * Turns the module's JSON configuration value into a MetricsConfig, given either as an object
 * keyed by field name or as an array that lists the fields by position in k_fields order. Each
 * value goes through read_field, which checks its JSON type and writes one member of a config that
 * starts from the struct's defaults, so fields not given keep them. Faults are config errors
 * worded like the SDK text reader's, built by handing describe a token shaped like the one that
 * reader would produce.
 */
#include "config.hpp"

#include <array>
#include <string_view>

#include "qor/sdk/json_read.hpp"

namespace qor::metrics {

namespace {

using nlohmann::json;
using sdk::QorError;

// The reader's own wording for a value, as the text reader names tokens.
std::string describe(const json& v) {
  // Only the kind and, for scalars, the value are filled in; arrays and objects are named by their
  // opening token alone.
  sdk::json::Token t;
  switch (v.type()) {
    case json::value_t::null: t.kind = sdk::json::TokenKind::Null; break;
    case json::value_t::boolean:
      t.kind = sdk::json::TokenKind::Boolean;
      t.boolean = v.get<bool>();
      break;
    case json::value_t::number_unsigned:
      t.kind = sdk::json::TokenKind::Number;
      t.number = sdk::json::NumberKind::Unsigned;
      t.unsigned_value = v.get<std::uint64_t>();
      break;
    case json::value_t::number_integer: {
      t.kind = sdk::json::TokenKind::Number;
      const auto i = v.get<std::int64_t>();
      // A non-negative signed value is reported as unsigned, so 7 reads the same however the
      // library stored it; only a value below zero is described as negative.
      if (i >= 0) {
        t.number = sdk::json::NumberKind::Unsigned;
        t.unsigned_value = static_cast<std::uint64_t>(i);
      } else {
        t.number = sdk::json::NumberKind::Negative;
        t.negative_value = i;
      }
      break;
    }
    case json::value_t::number_float:
      t.kind = sdk::json::TokenKind::Number;
      t.number = sdk::json::NumberKind::Float;
      t.float_value = v.get<double>();
      break;
    case json::value_t::string:
      t.kind = sdk::json::TokenKind::String;
      t.text = v.get<std::string>();
      break;
    case json::value_t::array: t.kind = sdk::json::TokenKind::BeginArray; break;
    // Every remaining type, objects included, is described as an object.
    default: t.kind = sdk::json::TokenKind::BeginObject; break;
  }
  return sdk::json::describe(t);
}

QorError fault(std::string text) { return QorError::config_error(std::move(text)); }

QorError invalid_type(const json& v, std::string_view expected) {
  return fault("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Accepts any non-negative integer however it is stored: -1 gives an "invalid value" fault, while
// 1.5, a string or null give an "invalid type" fault.
sdk::Result<std::uint64_t> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return sdk::fail(fault("invalid value: " + describe(v) + ", expected u64"));
  }
  return sdk::fail(invalid_type(v, "u64"));
}

enum class Field { SnapshotInterval, Retention, EndpointPath, KvSync };

// Writes only the member that field names, and leaves out untouched when the value is rejected.
sdk::Result<void> read_field(Field field, const json& v, MetricsConfig& out) {
  switch (field) {
    case Field::SnapshotInterval: {
      auto n = read_u64(v);
      if (!n) return sdk::fail(std::move(n.error()));
      out.snapshot_interval_secs = *n;
      return {};
    }
    case Field::Retention: {
      auto n = read_u64(v);
      if (!n) return sdk::fail(std::move(n.error()));
      out.retention_secs = *n;
      return {};
    }
    case Field::EndpointPath:
      if (!v.is_string()) return sdk::fail(invalid_type(v, "a string"));
      out.endpoint_path = v.get<std::string>();
      return {};
    case Field::KvSync:
      if (!v.is_boolean()) return sdk::fail(invalid_type(v, "a boolean"));
      out.kv_sync_enabled = v.get<bool>();
      return {};
  }
  return {};
}

// Declaration order: also the order of the array form.
constexpr std::array<std::pair<std::string_view, Field>, 4> k_fields{{
    {"snapshot_interval_secs", Field::SnapshotInterval},
    {"retention_secs", Field::Retention},
    {"endpoint_path", Field::EndpointPath},
    {"kv_sync_enabled", Field::KvSync},
}};

}  // namespace

sdk::Result<MetricsConfig> read_metrics_config(const json& value) {
  MetricsConfig config;
  if (value.is_object()) {
    // A JSON object keeps its members in ascending key order, the order in
    // which they are checked; the first bad one ends the reading.
    for (const auto& [key, member] : value.items()) {
      // The names are distinct, so at most one entry matches a key; a key that matches none is
      // skipped without a fault.
      for (const auto& [name, field] : k_fields) {
        if (key != name) continue;
        if (auto r = read_field(field, member, config); !r) return sdk::fail(std::move(r.error()));
      }
    }
    return config;
  }
  if (value.is_array()) {
    // More than four elements is a fault. Fewer fill the leading fields in order and leave the
    // rest at their defaults, so [10, 120] gives a 10-second interval and a 120-second retention.
    if (value.size() > k_fields.size()) {
      return sdk::fail(fault("invalid length " + std::to_string(value.size()) +
                             ", expected fewer elements in array"));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = read_field(k_fields[i].second, value[i], config); !r) return sdk::fail(std::move(r.error()));
    }
    return config;
  }
  // Any other JSON type, such as a bare number or string, is rejected as a whole.
  return sdk::fail(invalid_type(value, "struct MetricsConfig"));
}

}  // namespace qor::metrics
