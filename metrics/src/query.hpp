#pragma once
// Query payloads, the selection of stored snapshots, and the JSON replies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor/sdk/error.hpp"
#include "qor/sdk/services.hpp"

namespace qor::metrics {

inline constexpr std::uint64_t k_max_results = 500;
std::uint64_t default_limit();  // 500

struct SnapshotsQuery {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  std::uint64_t limit = 500;
  friend bool operator==(const SnapshotsQuery&, const SnapshotsQuery&) = default;
};

struct HistoryQuery {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  std::optional<std::string> name;
  std::uint64_t limit = 500;
  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

// Strict readers; a fault's message is the read error's text with its
// position (" at line L column C"), ready for "Invalid payload: ".
[[nodiscard]] sdk::Result<SnapshotsQuery> read_snapshots_query(std::string_view payload);
[[nodiscard]] sdk::Result<HistoryQuery> read_history_query(std::string_view payload);

// One stored snapshot: the stored bytes as they came when they are UTF-8 (so
// the large common case is never copied), or else a copy with every bad
// sequence replaced.
struct Snapshot {
  std::uint64_t timestamp_ms = 0;
  std::variant<std::string, sdk::ByteVector> content;

  std::string_view text() const noexcept {
    if (const auto* repaired = std::get_if<std::string>(&content)) return *repaired;
    const auto& stored = std::get<sdk::ByteVector>(content);
    return {reinterpret_cast<const char*>(stored.data()), stored.size()};
  }
  friend bool operator==(const Snapshot& a, const Snapshot& b) noexcept {
    return a.timestamp_ms == b.timestamp_ms && a.text() == b.text();
  }
};

struct SnapshotRange {
  std::vector<Snapshot> snapshots;  // oldest first
  bool truncated = false;           // more were in range than the cap let through
};

// From the pairs of a scan of "metrics/snap/": keeps readable keys with a time
// in [from_ms, to_ms], sorts them by time (stable: equal times keep the scan's
// order) and keeps the oldest min(limit, 500).
SnapshotRange select_range(std::vector<std::pair<std::string, sdk::ByteVector>> scanned, std::uint64_t from_ms,
                           std::uint64_t to_ms, std::uint64_t limit);

// Replies stop adding entries before they would pass `budget` bytes (the most
// that a reply payload can hold and still be read by the host) and then say
// truncated.
inline constexpr std::size_t k_no_budget = static_cast<std::size_t>(-1);

// {"snapshots":[{"timestamp_ms":N,"prometheus_text":"..."}...],"truncated":B}
std::string write_snapshots_response(const SnapshotRange& range, std::size_t budget = k_no_budget);

// {"entries":[{"timestamp_ms":N,"value":"..."}...],"truncated":B}
// Without a name: one entry per snapshot (the range was already cut to the cap).
// With a name: the lines of each snapshot, in order, that are not comments and
// begin with the name, at most `cap` of them; truncated when a further line
// would have been kept, or when the range itself was truncated.
std::string write_history_response(const SnapshotRange& range, const std::optional<std::string>& name,
                                   std::uint64_t cap, std::size_t budget = k_no_budget);

}  // namespace qor::metrics
