// The reply writers over full-size snapshot archives, each beside a plain copy
// of the same bytes: the writers should run at the speed of a memory scan.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exposition.hpp"
#include "query.hpp"

namespace {

using qor::metrics::bench::exposition;

using qor::metrics::Snapshot;
using qor::metrics::SnapshotRange;

constexpr std::size_t k_snapshot_bytes = 200 * 1024;


SnapshotRange archive(std::size_t count) {
  SnapshotRange range;
  range.snapshots.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    range.snapshots.push_back(
        Snapshot{1'718'000'000'000 + i * 60'000, exposition(static_cast<std::uint32_t>(i), k_snapshot_bytes)});
  }
  return range;
}

const SnapshotRange& history_archive() {
  static const SnapshotRange range = archive(120);
  return range;
}

// The first `count` of 500 snapshots.
const SnapshotRange& snapshots_archive(std::int64_t count) {
  static const SnapshotRange all = archive(500);
  static std::map<std::int64_t, SnapshotRange> cut;
  auto [it, added] = cut.try_emplace(count);
  if (added) {
    it->second.snapshots.assign(all.snapshots.begin(), all.snapshots.begin() + count);
  }
  return it->second;
}

std::int64_t text_bytes(const SnapshotRange& range) {
  std::int64_t total = 0;
  for (const auto& snapshot : range.snapshots) total += static_cast<std::int64_t>(snapshot.text().size());
  return total;
}

// The reference: every text copied once into a buffer that already exists.
void copy_reference(benchmark::State& state, const SnapshotRange& range) {
  std::string target(static_cast<std::size_t>(text_bytes(range)), '\0');
  for (auto _ : state) {
    char* p = target.data();
    for (const auto& snapshot : range.snapshots) {
      std::memcpy(p, snapshot.text().data(), snapshot.text().size());
      p += snapshot.text().size();
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * text_bytes(range));
}

// The same copy into a new string each time, as a writer that returns its
// reply must allocate and fault in fresh pages.
void copy_reference_fresh(benchmark::State& state, const SnapshotRange& range) {
  for (auto _ : state) {
    std::string target;
    target.reserve(static_cast<std::size_t>(text_bytes(range)));
    for (const auto& snapshot : range.snapshots) target.append(snapshot.text());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * text_bytes(range));
}

// A history of one metric over 120 snapshots: each line is looked at, one per
// snapshot is kept, so the whole archive is scanned.
void BM_HistoryNamed(benchmark::State& state) {
  const SnapshotRange& range = history_archive();
  const std::optional<std::string> name = "process_start_time_seconds";
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    const std::string reply = qor::metrics::write_history_response(range, name, 500);
    reply_bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(state.iterations() * text_bytes(range));
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_HistoryNamed)->Unit(benchmark::kMillisecond);

void BM_HistoryNamed_MemcpyReference(benchmark::State& state) { copy_reference(state, history_archive()); }
BENCHMARK(BM_HistoryNamed_MemcpyReference)->Unit(benchmark::kMillisecond);

// Snapshots written whole, every line break and label quote escaped: 500 of
// them, the largest reply there is, and fewer, whose replies are small enough
// for the allocator to hand back memory it already has. The references copy
// the same texts into a buffer that exists and into a new one.
void BM_SnapshotsWrite(benchmark::State& state) {
  const SnapshotRange& range = snapshots_archive(state.range(0));
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    const std::string reply = qor::metrics::write_snapshots_response(range);
    reply_bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(state.iterations() * text_bytes(range));
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_SnapshotsWrite)->Arg(500)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SnapshotsWrite_MemcpyReference(benchmark::State& state) {
  copy_reference(state, snapshots_archive(state.range(0)));
}
BENCHMARK(BM_SnapshotsWrite_MemcpyReference)->Arg(500)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SnapshotsWrite_MemcpyFreshReference(benchmark::State& state) {
  copy_reference_fresh(state, snapshots_archive(state.range(0)));
}
BENCHMARK(BM_SnapshotsWrite_MemcpyFreshReference)->Arg(500)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
