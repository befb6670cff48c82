// The two stored-snapshot queries end to end through MetricsModule::handle(),
// over an in-memory local store, beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exposition.hpp"
#include "fake_services.hpp"
#include "metrics_module.hpp"

namespace {

using namespace qor;
using namespace qor::metrics;

// 200 * 1024 = 204,800 bytes per snapshot, so 120 snapshots hold about 24.6 MB and 500 about 102
// MB.
constexpr std::size_t k_snapshot_bytes = 200 * 1024;

// The fake store is filled with every snapshot before module.init runs, and the module is wired to
// the fake bus, the store and a two-thread runtime.
struct Fixture {
  std::shared_ptr<testing::FakeMessageBus> bus = std::make_shared<testing::FakeMessageBus>();
  std::shared_ptr<testing::FakeLocalStore> store = std::make_shared<testing::FakeLocalStore>();
  sdk::RuntimeHandle runtime = sdk::Runtime::create(2);
  MetricsModule module;
  std::size_t stored_bytes = 0;

  explicit Fixture(int snapshots) {
    for (int i = 0; i < snapshots; ++i) {
      const std::string text = bench::exposition(static_cast<std::uint32_t>(i), k_snapshot_bytes);
      stored_bytes += text.size();
      // Keys are one minute apart, e.g. i=0 gives 1718000000000 and i=1 gives 1718000060000; all
      // have 13 digits, so their text order matches time order.
      store->put("metrics/snap/" + std::to_string(1'718'000'000'000LL + i * 60'000LL), text);
    }
    sdk::ModuleContext context("bench");
    context.message_bus = bus;
    context.local_store = store;
    context.runtime_handle = runtime;
    // Aborts rather than timing a module that failed to start.
    if (!module.init(context)) std::abort();
  }
  // The fixtures are function-local statics, so this shutdown runs at program exit.
  ~Fixture() { runtime->shutdown(); }

  // Returns the reply payload size; aborts if there is no response or if it holds an alternative
  // other than the first, which it reads as Reply.
  std::size_t ask(const char* topic, const char* payload) {
    auto response = module.handle(sdk::Message(topic, sdk::Bytes(std::string_view(payload))), sdk::RequestContext("b"));
    if (!response || response->index() != 0) std::abort();
    return response->get_if<sdk::Response::Reply>()->message.payload.size();
  }
};

void BM_HandleHistoryNamed(benchmark::State& state) {
  // Static, so the 120 snapshots are generated and stored once, outside the timed loop.
  static Fixture fixture(120);
  for (auto _ : state) {
    // to_ms is 2^64-1, so the range covers every stored timestamp.
    benchmark::DoNotOptimize(fixture.ask(
        "metrics.query.history", R"({"from_ms":0,"to_ms":18446744073709551615,"name":"process_start_time_seconds"})"));
  }
  // Throughput counts the stored bytes rather than the reply, so it compares directly with the
  // memcpy reference.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.stored_bytes));
}
BENCHMARK(BM_HandleHistoryNamed)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HandleSnapshots500(benchmark::State& state) {
  static Fixture fixture(500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fixture.ask("metrics.query.snapshots", R"({"from_ms":0,"to_ms":18446744073709551615,"limit":500})"));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.stored_bytes));
}
BENCHMARK(BM_HandleSnapshots500)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference for both: the stored bytes copied once into a new buffer, as
// the scan must at least do.
void BM_HandleMemcpyReference(benchmark::State& state) {
  const std::string text = bench::exposition(1, k_snapshot_bytes);
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // A new vector each iteration means allocation and zero-filling are timed too.
    std::vector<char> out(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out.data() + i * text.size(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size() * count));
}
// The arguments match the 120 and 500 snapshot fixtures above.
BENCHMARK(BM_HandleMemcpyReference)->Arg(120)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
