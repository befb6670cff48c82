#include "query.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define QOR_METRICS_SSE2 1
#endif

#include "qor/sdk/json_read.hpp"
#include "qor/sdk/json_text.hpp"
#include "qor/sdk/utf8.hpp"
#include "snapshot.hpp"

namespace qor::metrics {

std::uint64_t default_limit() { return k_max_results; }

// ---- reading the queries -----------------------------------------------------

namespace {

namespace json = sdk::json;

// What the number faults say the fields expect; usize is the machine word.
constexpr std::string_view k_time_what = "u64";
constexpr std::string_view k_limit_what = "usize";

constexpr std::string_view k_snapshots_fields[] = {"from_ms", "to_ms", "limit"};
constexpr json::RecordShape k_snapshots_shape{"struct SnapshotsQuery", k_snapshots_fields, json::leading_fields(2)};

constexpr std::string_view k_history_fields[] = {"from_ms", "to_ms", "name", "limit"};
constexpr json::RecordShape k_history_shape{"struct HistoryQuery", k_history_fields, json::leading_fields(2)};

sdk::Result<void> read_into(json::Reader& reader, std::uint64_t& field, std::string_view what) {
  auto value = reader.read_u64(what);
  if (!value) return sdk::fail(std::move(value.error()));
  field = *value;
  return {};
}

}  // namespace

sdk::Result<SnapshotsQuery> read_snapshots_query(std::string_view payload) {
  return json::read_document(payload, [](json::Reader& reader) -> sdk::Result<SnapshotsQuery> {
    SnapshotsQuery query;
    query.limit = default_limit();
    auto read = reader.read_record(k_snapshots_shape, [&](std::size_t field) -> sdk::Result<void> {
      switch (field) {
        case 0: return read_into(reader, query.from_ms, k_time_what);
        case 1: return read_into(reader, query.to_ms, k_time_what);
        default: return read_into(reader, query.limit, k_limit_what);
      }
    });
    if (!read) return sdk::fail(std::move(read.error()));
    return query;
  });
}

sdk::Result<HistoryQuery> read_history_query(std::string_view payload) {
  return json::read_document(payload, [](json::Reader& reader) -> sdk::Result<HistoryQuery> {
    HistoryQuery query;
    query.limit = default_limit();
    auto read = reader.read_record(k_history_shape, [&](std::size_t field) -> sdk::Result<void> {
      switch (field) {
        case 0: return read_into(reader, query.from_ms, k_time_what);
        case 1: return read_into(reader, query.to_ms, k_time_what);
        case 2: {
          auto name = reader.read_optional_string("a string");
          if (!name) return sdk::fail(std::move(name.error()));
          query.name = std::move(*name);
          return {};
        }
        default: return read_into(reader, query.limit, k_limit_what);
      }
    });
    if (!read) return sdk::fail(std::move(read.error()));
    return query;
  });
}

// ---- selecting the snapshots -------------------------------------------------

SnapshotRange select_range(std::vector<std::pair<std::string, sdk::ByteVector>> scanned, std::uint64_t from_ms,
                           std::uint64_t to_ms, std::uint64_t limit) {
  SnapshotRange range;
  range.snapshots.reserve(scanned.size());
  for (auto& [key, value] : scanned) {
    const auto time = parse_snap_ts(key);
    if (!time || *time < from_ms || *time > to_ms) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
    if (sdk::is_utf8(bytes)) {
      range.snapshots.push_back(Snapshot{*time, std::move(value)});
    } else {
      range.snapshots.push_back(Snapshot{*time, sdk::to_utf8_lossy(bytes)});
      // The scanned bytes are not needed again; giving them back at once
      // keeps the peak at one copy of each text rather than two.
      sdk::ByteVector().swap(value);
    }
  }

  // A scan normally comes back in key order, which is time order for keys of
  // equal width; only sort when it is not.
  const auto by_time = [](const Snapshot& a, const Snapshot& b) { return a.timestamp_ms < b.timestamp_ms; };
  if (!std::is_sorted(range.snapshots.begin(), range.snapshots.end(), by_time)) {
    std::stable_sort(range.snapshots.begin(), range.snapshots.end(), by_time);
  }

  const std::uint64_t cap = std::min(limit, k_max_results);
  if (range.snapshots.size() > cap) {
    range.truncated = true;
    range.snapshots.erase(range.snapshots.begin() + static_cast<std::ptrdiff_t>(cap), range.snapshots.end());
  }
  return range;
}

// ---- writing the replies -----------------------------------------------------

namespace {

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void append_entry(std::string& out, bool first, std::uint64_t timestamp_ms, std::string_view text_key,
                  std::string_view text) {
  out.append(first ? "{\"timestamp_ms\":" : ",{\"timestamp_ms\":");
  append_number(out, timestamp_ms);
  out.append(text_key);
  sdk::append_json_string(out, text);
  out.push_back('}');
}

// A reply being written under a byte budget: entries go in while the reply,
// closed, stays within the budget.
class BudgetedReply {
 public:
  BudgetedReply(std::string_view head, std::size_t budget, std::size_t reserve) : budget_(budget) {
    out_.reserve(std::min(reserve, budget));
    out_.append(head);
  }

  // Appends one entry unless the reply, closed as truncated, would then pass
  // the budget; an entry that does not fit is taken back whole.
  bool add(std::uint64_t timestamp_ms, std::string_view text_key, std::string_view text) {
    const std::size_t before = out_.size();
    append_entry(out_, last_entry_ == k_none, timestamp_ms, text_key, text);
    if (out_.size() <= budget_ && budget_ - out_.size() >= k_end_truncated.size()) {
      last_entry_ = before;
      return true;
    }
    out_.resize(before);
    return false;
  }

  // Entries are taken with room for the shorter, truncated end. When nothing
  // was left out but the complete end (one byte longer) does not fit, the
  // last entry goes back and the reply says truncated after all.
  std::string close(bool truncated) && {
    if (!truncated && last_entry_ != k_none && budget_ - out_.size() < k_end_complete.size()) {
      out_.resize(last_entry_);
      truncated = true;
    }
    out_.append(truncated ? k_end_truncated : k_end_complete);
    return std::move(out_);
  }

 private:
  static constexpr std::string_view k_end_truncated = "],\"truncated\":true}";
  static constexpr std::string_view k_end_complete = "],\"truncated\":false}";
  static constexpr std::size_t k_none = static_cast<std::size_t>(-1);

  std::string out_;
  std::size_t budget_;
  std::size_t last_entry_ = k_none;  // where the last entry taken begins
};

std::size_t whole_texts_estimate(const SnapshotRange& range) {
  std::size_t total = 256;  // the frame, and the escaper's working room
  for (const auto& snapshot : range.snapshots) total += snapshot.text().size() + snapshot.text().size() / 4 + 64;
  return total;
}

std::string write_whole_texts(const SnapshotRange& range, std::string_view list_head, std::string_view text_key,
                              std::size_t budget) {
  BudgetedReply reply(list_head, budget, whole_texts_estimate(range));
  bool truncated = range.truncated;
  for (const auto& snapshot : range.snapshots) {
    if (!reply.add(snapshot.timestamp_ms, text_key, snapshot.text())) {
      truncated = true;
      break;
    }
  }
  return std::move(reply).close(truncated);
}

// Walks the lines of `text` that a history by the empty name keeps (all but
// the comments), in order, and hands each to `visit`, which returns false to
// stop the walk. Returns false when stopped.
template <class Visit>
bool for_each_kept_line(std::string_view text, Visit&& visit) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* next = lf ? lf + 1 : end;
    const char* line_end = lf ? lf : end;
    // Only a carriage return that stands right before the line feed goes with it.
    if (lf && line_end != p && line_end[-1] == '\r') --line_end;
    const auto size = static_cast<std::size_t>(line_end - p);
    const bool comment = size != 0 && *p == '#';
    if (!comment && !visit(std::string_view(p, size))) return false;
    p = next;
  }
  return true;
}

// The line that starts at `start` when it begins with `name`.
std::optional<std::string_view> line_with_prefix(std::string_view text, std::size_t start, std::string_view name) {
  if (text.size() - start < name.size() || std::memcmp(text.data() + start, name.data(), name.size()) != 0) {
    return std::nullopt;
  }
  const std::size_t lf = text.find('\n', start + name.size());
  std::size_t line_end = lf == std::string_view::npos ? text.size() : lf;
  if (lf != std::string_view::npos && text[lf - 1] == '\r') --line_end;
  // A name that ends in a carriage return can have matched the one that goes
  // with the line feed.
  if (line_end - start < name.size()) return std::nullopt;
  return text.substr(start, line_end - start);
}

// The same walk for a name that is not empty, does not begin with '#' and
// holds no line feed: the kept lines are exactly those that begin with it (a
// comment or an empty line never does). Rather than visit every line, look
// for the places where a line feed is followed by the name's first byte and,
// at the name's length, by its last byte; only those are compared in full.
template <class Visit>
bool for_each_line_named(std::string_view text, std::string_view name, Visit&& visit) {
  const auto visit_at = [&](std::size_t start) {
    const auto line = line_with_prefix(text, start, name);
    return !line || visit(*line);
  };
  if (!visit_at(0)) return false;
  const char* const base = text.data();
  std::size_t at = 0;  // the next place where a line feed may stand
#if defined(QOR_METRICS_SSE2)
  const std::size_t n = name.size();
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i first = _mm_set1_epi8(name.front());
  const __m128i last = _mm_set1_epi8(name.back());
  const auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const auto hits = [&](const char* p) {
    return _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(p), lf), _mm_cmpeq_epi8(load(p + 1), first)),
                         _mm_cmpeq_epi8(load(p + n), last));
  };
  const auto visit_hits = [&](std::size_t from, __m128i hit) {
    for (auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      if (!visit_at(from + static_cast<std::size_t>(std::countr_zero(mask)) + 1)) return false;
    }
    return true;
  };
  // Candidates are rare: test 64 bytes at once and look closer only on a hit.
  while (at + n + 64 <= text.size()) {
    const char* p = base + at;
    const __m128i h0 = hits(p), h1 = hits(p + 16), h2 = hits(p + 32), h3 = hits(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3))) != 0) {
      if (!visit_hits(at, h0) || !visit_hits(at + 16, h1) || !visit_hits(at + 32, h2) || !visit_hits(at + 48, h3)) {
        return false;
      }
    }
    at += 64;
  }
  while (at + n + 16 <= text.size()) {
    if (!visit_hits(at, hits(base + at))) return false;
    at += 16;
  }
#endif
  while (at < text.size()) {
    const void* found = std::memchr(base + at, '\n', text.size() - at);
    if (!found) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - base) + 1;
    if (!visit_at(at)) return false;
  }
  return true;
}

}  // namespace

std::string write_snapshots_response(const SnapshotRange& range, std::size_t budget) {
  return write_whole_texts(range, "{\"snapshots\":[", ",\"prometheus_text\":", budget);
}

std::string write_history_response(const SnapshotRange& range, const std::optional<std::string>& name,
                                   std::uint64_t cap, std::size_t budget) {
  constexpr std::string_view head = "{\"entries\":[";
  constexpr std::string_view text_key = ",\"value\":";
  if (!name) return write_whole_texts(range, head, text_key, budget);

  cap = std::min(cap, k_max_results);
  bool truncated = range.truncated;
  BudgetedReply reply(head, budget, 4096);
  // Every kept line begins with the name, a line that begins with '#' is a
  // comment and no line holds a line feed: such names keep nothing.
  if (!name->starts_with('#') && !name->contains('\n')) {
    std::uint64_t entries = 0;
    for (const auto& snapshot : range.snapshots) {
      const auto keep = [&](std::string_view line) {
        if (entries == cap) {
          // One more line would have been kept: the cap really left it out.
          truncated = true;
          return false;
        }
        if (!reply.add(snapshot.timestamp_ms, text_key, line)) {
          truncated = true;
          return false;
        }
        ++entries;
        // Once full, only the search for a further line is left, and a
        // truncated range already says all it could.
        return !(entries == cap && range.truncated);
      };
      const bool go_on = name->empty() ? for_each_kept_line(snapshot.text(), keep)
                                       : for_each_line_named(snapshot.text(), *name, keep);
      if (!go_on) break;
    }
  }
  return std::move(reply).close(truncated);
}

}  // namespace qor::metrics
