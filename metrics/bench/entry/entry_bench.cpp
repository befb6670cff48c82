// The three queries as a host sees them: the built plug-in opened with dlopen
// and asked through qor_module_handle_sdk, each beside a reference measured in
// the same run. The host side hands out reply buffers built once in set-up and
// never copies them, so the time and memory measured are the plug-in's own.
//
// After the benchmark table it prints the ratios (median of repetitions when
// run with --benchmark_repetitions) and the peak heap of one query of each
// kind, measured by counting every allocation in the process (plug-in
// included) through the malloc family below. The faults counter is the page
// faults per iteration: with glibc's defaults a large reply lands in fresh
// pages on every call, so the README gives the GLIBC_TUNABLES that keep freed
// memory for a second run that shows the CPU work alone.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/message.h>
#include <capnp/orphan.h>
#include <capnp/serialize-packed.h>
#include <capnp/serialize.h>
#include <kj/io.h>
#include <qor/wire/ipc_services.capnp.h>
#include <qor/wire/module.capnp.h>

#include "exposition.hpp"
#include "qor/sdk/abi.h"
#include "qor/sdk/conversions.hpp"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/host_side.hpp"
#include "qor/sdk/runtime.hpp"

// ---------------------------------------------------------------------------
// Heap accounting: every block's usable size, added on allocation and taken
// off on release, with the highest total seen. Only switched on while the
// peaks are measured, so the timed runs pay one relaxed load per call.

namespace heap {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void added(void* p) noexcept {
  if (p == nullptr) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void removed(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

bool on() noexcept { return counting.load(std::memory_order_relaxed); }

}  // namespace heap

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  if (heap::on()) heap::added(p);
  return p;
}
void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  if (heap::on()) heap::added(p);
  return p;
}
void* realloc(void* old, std::size_t size) {
  const bool on = heap::on();
  if (on) heap::removed(old);
  void* p = __libc_realloc(old, size);
  if (on) heap::added(p != nullptr || size == 0 ? p : old);  // a failed realloc keeps the old block
  return p;
}
void free(void* p) {
  if (heap::on()) heap::removed(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
  void* p = __libc_memalign(alignment, size);
  if (heap::on()) heap::added(p);
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

using namespace qor;

constexpr std::uint64_t k_first_snapshot_ms = 1'718'000'000'000;
constexpr std::size_t k_small_text = 5 * 1024;
constexpr std::size_t k_large_text = 200 * 1024;
constexpr std::size_t k_history_snapshots = 120;
constexpr std::size_t k_snapshots_snapshots = 300;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "entry bench: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// The host: a service table whose two services answer with prebuilt replies.

struct HostReplies {
  std::span<const capnp::word> bus;   // messagebus "request"
  std::span<const capnp::word> scan;  // localstore "scan"
};
HostReplies g_replies;

std::int32_t call_service(void* context, const std::uint8_t* service, std::size_t service_len,
                          const std::uint8_t* method, std::size_t method_len, const std::uint8_t*, std::size_t,
                          std::uint8_t** response, std::size_t* response_len) {
  const auto& replies = *static_cast<const HostReplies*>(context);
  const std::string_view s(reinterpret_cast<const char*>(service), service_len);
  const std::string_view m(reinterpret_cast<const char*>(method), method_len);
  std::span<const capnp::word> reply;
  if (s == "messagebus" && m == "request") {
    reply = replies.bus;
  } else if (s == "localstore" && m == "scan") {
    reply = replies.scan;
  } else {
    return 1;
  }
  // The module only reads the buffer and gives it back through keep_reply.
  *response = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(reply.data()));
  *response_len = reply.size_bytes();
  return 0;
}
void keep_reply(std::uint8_t*, std::size_t) {}  // the replies outlive every call
void reserved() {}

kj::Array<capnp::word> bus_reply(const std::string& text) {
  capnp::MallocMessageBuilder message(static_cast<unsigned>(text.size() / 8 + 64));
  auto reply = message.initRoot<qor::wire::ipc::MessageBusResponse>();
  reply.setTopic("sys.metrics.reply");
  reply.setPayload(capnp::Data::Reader(reinterpret_cast<const kj::byte*>(text.data()), text.size()));
  return capnp::messageToFlatArray(message);
}

kj::Array<capnp::word> scan_reply(const std::vector<std::string>& texts, std::size_t count) {
  std::size_t words = 64;
  for (std::size_t i = 0; i < count; ++i) words += texts[i].size() / 8 + 8;
  capnp::MallocMessageBuilder message(static_cast<unsigned>(words));
  auto reply = message.initRoot<qor::wire::ipc::LocalStoreScanResponse>();
  auto keys = reply.initKeys(static_cast<unsigned>(count));
  auto values = reply.initValues(static_cast<unsigned>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto u = static_cast<unsigned>(i);
    keys.set(u, "metrics/snap/" + std::to_string(k_first_snapshot_ms + i * 60'000));
    values.set(u, capnp::Data::Reader(reinterpret_cast<const kj::byte*>(texts[i].data()), texts[i].size()));
  }
  auto flat = capnp::messageToFlatArray(message);
  if (flat.size() > sdk::k_traversal_limit_words) die("scan reply past the traversal limit");
  return flat;
}

// Where the values of a scan reply lie in its buffer: the bytes a query must
// at least read once.
std::vector<std::span<const kj::byte>> scan_values(const kj::Array<capnp::word>& reply) {
  capnp::FlatArrayMessageReader reader(reply.asPtr(), sdk::reader_options());
  std::vector<std::span<const kj::byte>> out;
  for (auto value : reader.getRoot<qor::wire::ipc::LocalStoreScanResponse>().getValues()) {
    out.emplace_back(value.begin(), value.size());
  }
  return out;
}

// ---------------------------------------------------------------------------
// The plug-in, bound through its entry points.

class Plugin {
 public:
  explicit Plugin(const char* path) {
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) die(::dlerror());
    bind(inject, "qor_module_inject_services_sdk");
    bind(init, "qor_module_init_sdk");
    bind(handle, "qor_module_handle_sdk");
    bind(shutdown, "qor_module_shutdown_sdk");
    bind(free_buffer, "qor_module_free_buffer_sdk");
  }
  // Never closed: the module instance lives as long as the process.

  std::uint8_t (*inject)(const ServiceVTable*) = nullptr;
  std::int32_t (*init)(const std::uint8_t*, std::size_t) = nullptr;
  SdkResponseBuffer (*handle)(const std::uint8_t*, std::size_t) = nullptr;
  std::int32_t (*shutdown)() = nullptr;
  void (*free_buffer)(std::uint8_t*, std::size_t) = nullptr;

 private:
  template <class Fn>
  void bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(::dlsym(handle_, name));
    if (fn == nullptr) die(std::string("missing entry point ") + name);
  }
  void* handle_ = nullptr;
};

// One query: its framed input, what the host answers, and the bytes it is
// measured against.
struct Query {
  std::string label;
  std::vector<std::uint8_t> input;
  HostReplies replies;
  std::int64_t bytes = 0;        // the text the query works through
  std::size_t host_reply = 0;    // bytes of the host's reply buffer
  std::size_t response = 0;      // bytes of the response buffer
  std::size_t payload = 0;       // bytes of the reply payload in it
  bool truncated = false;
};

struct World {
  sdk::RuntimeHandle runtime;
  std::unique_ptr<Plugin> plugin;
  ServiceVTable table{};

  std::vector<std::string> texts;  // the stored snapshots, 200 KB each
  std::string small_text;
  kj::Array<capnp::word> small_bus, large_bus, history_scan, snapshots_scan;
  std::vector<std::span<const kj::byte>> history_values, snapshots_values;

  Query current_small, current_large, history, snapshots;
  // Handle inputs whose message carries the current text, for the Cap'n Proto reference.
  std::vector<std::uint8_t> raw_small, raw_large;
};
World* g_world = nullptr;

std::int64_t total_bytes(const std::vector<std::span<const kj::byte>>& values) {
  std::int64_t total = 0;
  for (const auto& v : values) total += static_cast<std::int64_t>(v.size());
  return total;
}

SdkResponseBuffer ask(const Query& query) {
  g_replies = query.replies;
  return g_world->plugin->handle(query.input.data(), query.input.size());
}

// One query in full, its response decoded and checked to be a reply.
void check(Query& query) {
  const SdkResponseBuffer out = ask(query);
  if (out.ptr == nullptr) die(query.label + ": no response");
  auto response = sdk::deserialize_response({out.ptr, out.len});
  query.response = out.len;
  g_world->plugin->free_buffer(out.ptr, out.len);
  if (!response) die(query.label + ": " + response.error().to_string());
  const auto* reply = response->get_if<sdk::Response::Reply>();
  if (reply == nullptr) {
    const auto* error = response->get_if<sdk::Response::Error>();
    die(query.label + ": not a reply" + (error ? ": " + error->error.to_string() : std::string()));
  }
  query.payload = reply->message.payload.size();
  query.truncated = reply->message.payload.as_string_view().ends_with("\"truncated\":true}");
}

Query make_query(std::string label, const char* topic, std::string_view payload, HostReplies replies,
                 std::int64_t bytes, std::size_t host_reply) {
  Query q;
  q.label = std::move(label);
  q.input = sdk::frame_handle_input(sdk::Message(topic, sdk::Bytes(payload)), sdk::RequestContext("bench-host"));
  q.replies = replies;
  q.bytes = bytes;
  q.host_reply = host_reply;
  return q;
}

void set_up(World& w) {
  for (std::size_t i = 0; i < k_snapshots_snapshots; ++i) {
    w.texts.push_back(metrics::bench::exposition(static_cast<std::uint32_t>(i), k_large_text));
  }
  w.small_text = metrics::bench::exposition(7, k_small_text);
  w.small_bus = bus_reply(w.small_text);
  w.large_bus = bus_reply(w.texts[0]);
  w.history_scan = scan_reply(w.texts, k_history_snapshots);
  w.snapshots_scan = scan_reply(w.texts, k_snapshots_snapshots);
  w.history_values = scan_values(w.history_scan);
  w.snapshots_values = scan_values(w.snapshots_scan);

  const auto words = [](const kj::Array<capnp::word>& a) { return std::span<const capnp::word>(a.begin(), a.size()); };
  constexpr std::string_view all_time = R"("from_ms":0,"to_ms":18446744073709551615)";
  w.current_small = make_query("current 5 KB", "metrics.query.current", "", {words(w.small_bus), {}},
                               static_cast<std::int64_t>(w.small_text.size()), w.small_bus.asBytes().size());
  w.current_large = make_query("current 200 KB", "metrics.query.current", "", {words(w.large_bus), {}},
                               static_cast<std::int64_t>(w.texts[0].size()), w.large_bus.asBytes().size());
  w.history = make_query("history 120 x 200 KB", "metrics.query.history",
                         "{" + std::string(all_time) + R"(,"name":"process_start_time_seconds"})",
                         {{}, words(w.history_scan)}, total_bytes(w.history_values), w.history_scan.asBytes().size());
  w.snapshots = make_query("snapshots 300 x 200 KB", "metrics.query.snapshots",
                           "{" + std::string(all_time) + R"(,"limit":500})", {{}, words(w.snapshots_scan)},
                           total_bytes(w.snapshots_values), w.snapshots_scan.asBytes().size());

  const auto raw_input = [](const std::string& text) {
    return sdk::frame_handle_input(sdk::Message("metrics.query.current.reply", sdk::Bytes(std::string_view(text))),
                                   sdk::RequestContext("bench-host"));
  };
  w.raw_small = raw_input(w.small_text);
  w.raw_large = raw_input(w.texts[0]);

  w.runtime = sdk::Runtime::create(2);
  w.plugin = std::make_unique<Plugin>(QOR_METRICS_MODULE_PATH);
  w.table.abi_version = 1;
  w.table.host_context = &g_replies;
  w.table.call_service = &call_service;
  w.table.free_response = &keep_reply;
  w.table.reserved_callback = &reserved;
  w.table.runtime_handle = &w.runtime;
  if (w.plugin->inject(&w.table) != 0) die("service table refused");
  const auto context = sdk::encode_module_context("bench", nlohmann::json::object());
  if (!context) die(context.error().to_string());
  if (w.plugin->init(context->data(), context->size()) != 0) die("init failed");

  for (Query* q : {&w.current_small, &w.current_large, &w.history, &w.snapshots}) check(*q);
}

// ---------------------------------------------------------------------------
// Peak heap of one query, above what was live when it began.

struct HeapUse {
  std::string label;
  std::int64_t peak = 0;
  std::size_t host_reply = 0;
  std::size_t response = 0;
};

HeapUse heap_of(const Query& query) {
  auto run = [&] {
    const SdkResponseBuffer out = ask(query);
    g_world->plugin->free_buffer(out.ptr, out.len);
  };
  run();  // caches and thread pools settle first
  const std::int64_t base = heap::live.load();
  heap::peak.store(base);
  run();
  return {query.label, heap::peak.load() - base, query.host_reply, query.response};
}

// ---------------------------------------------------------------------------
// The benchmarks.

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults per iteration: how much fresh memory each iteration touched.
struct FaultCount {
  benchmark::State& state;
  long start = minor_faults();
  ~FaultCount() {
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - start), benchmark::Counter::kAvgIterations);
  }
};

void BM_Entry(benchmark::State& state, const Query* query) {
  Plugin& plugin = *g_world->plugin;
  FaultCount faults{state};
  for (auto _ : state) {
    const SdkResponseBuffer out = ask(*query);
    if (out.ptr == nullptr) die("no response");
    plugin.free_buffer(out.ptr, out.len);
  }
  state.SetBytesProcessed(state.iterations() * query->bytes);
}

// What Cap'n Proto itself must do for a current query of this size: read the
// handle input (copied into aligned words, as its bytes sit 4 bytes off) and
// write the reply packed, its payload referenced where it lies, into a new
// buffer sized in advance.
void BM_CapnpReference(benchmark::State& state, const std::vector<std::uint8_t>* input) {
  const std::uint8_t* data = input->data();
  std::uint32_t message_len = 0;
  std::memcpy(&message_len, data, 4);
  std::uint32_t context_len = 0;
  std::memcpy(&context_len, data + 4 + message_len, 4);
  std::int64_t payload_bytes = 0;
  FaultCount faults{state};
  for (auto _ : state) {
    kj::ArrayInputStream message_stream(kj::arrayPtr(data + 4, message_len));
    capnp::InputStreamMessageReader message_reader(message_stream, sdk::reader_options());
    auto message = message_reader.getRoot<qor::wire::Message>();
    kj::ArrayInputStream context_stream(kj::arrayPtr(data + 8 + message_len, context_len));
    capnp::InputStreamMessageReader context_reader(context_stream, sdk::reader_options());
    benchmark::DoNotOptimize(context_reader.getRoot<qor::wire::RequestContext>().getSourceModule().size());
    const capnp::Data::Reader payload = message.getPayload();
    payload_bytes = static_cast<std::int64_t>(payload.size());

    capnp::MallocMessageBuilder builder(1024);
    auto reply = builder.initRoot<qor::wire::Response>().initReply();
    reply.setTopic(message.getTopic());
    reply.adoptPayload(builder.getOrphanage().referenceExternalData(payload));
    reply.setCorrelationId(message.getCorrelationId());
    // A packed word is at most a tag, its eight bytes and a run count.
    const std::size_t bound = capnp::computeSerializedSizeInWords(builder) * 10 + 16;
    std::unique_ptr<kj::byte[]> out(new kj::byte[bound]);
    kj::ArrayOutputStream stream(kj::arrayPtr(out.get(), bound));
    capnp::writePackedMessage(stream, builder);
    benchmark::DoNotOptimize(stream.getArray().size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * payload_bytes);
}

void copy_all(char* target, const std::vector<std::span<const kj::byte>>& values) {
  for (const auto& value : values) {
    std::memcpy(target, value.data(), value.size());
    target += value.size();
  }
}

// The stored texts, read where the host's reply holds them, copied once into
// a buffer that is reused (warm) ...
void BM_MemcpyWarm(benchmark::State& state, const std::vector<std::span<const kj::byte>>* values) {
  const auto bytes = static_cast<std::size_t>(total_bytes(*values));
  std::unique_ptr<char[]> target(new char[bytes]);
  std::memset(target.get(), 0, bytes);
  FaultCount faults{state};
  for (auto _ : state) {
    copy_all(target.get(), *values);
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// ... and into pages mapped for each copy, never touched before. (A buffer
// from malloc could be either: the allocator reuses what was freed up to a
// size that it adjusts as it runs.)
void BM_MemcpyFresh(benchmark::State& state, const std::vector<std::span<const kj::byte>>* values) {
  const auto bytes = static_cast<std::size_t>(total_bytes(*values));
  FaultCount faults{state};
  for (auto _ : state) {
    void* target = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (target == MAP_FAILED) die("mmap failed");
    copy_all(static_cast<char*>(target), *values);
    benchmark::DoNotOptimize(target);
    benchmark::ClobberMemory();
    ::munmap(target, bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void register_all(World& w) {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("Entry/current/5KB", BM_Entry, &w.current_small)->UseRealTime()->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("CapnpRef/5KB", BM_CapnpReference, &w.raw_small)->UseRealTime()->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("Entry/current/200KB", BM_Entry, &w.current_large)->UseRealTime()->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("CapnpRef/200KB", BM_CapnpReference, &w.raw_large)->UseRealTime()->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("Entry/history/120x200KB", BM_Entry, &w.history)->UseRealTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("MemcpyWarm/120x200KB", BM_MemcpyWarm, &w.history_values)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("MemcpyFresh/120x200KB", BM_MemcpyFresh, &w.history_values)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Entry/snapshots/300x200KB", BM_Entry, &w.snapshots)->UseRealTime()->Unit(benchmark::kMillisecond);
  RegisterBenchmark("MemcpyWarm/300x200KB", BM_MemcpyWarm, &w.snapshots_values)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("MemcpyFresh/300x200KB", BM_MemcpyFresh, &w.snapshots_values)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

// ---------------------------------------------------------------------------
// The ratios: each benchmark's median time (of the repetitions, or of the
// single run), in seconds.

class Collector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  Collector() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      auto& entry = seen_[run.run_name.function_name];
      const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") entry.median = seconds;
      } else {
        entry.runs.push_back(seconds);
      }
    }
  }

  // Zero when the benchmark did not run.
  double seconds(const std::string& name) const {
    const auto it = seen_.find(name);
    if (it == seen_.end()) return 0;
    if (it->second.median > 0) return it->second.median;
    auto runs = it->second.runs;
    if (runs.empty()) return 0;
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }

 private:
  struct Seen {
    double median = 0;
    std::vector<double> runs;
  };
  std::map<std::string, Seen> seen_;
};

void print_ratios(const Collector& c, const World& w) {
  const auto rate = [](const Query& q, double s) { return static_cast<double>(q.bytes) / s / 1e9; };
  std::printf("\n%-24s %11s %8s  %-18s %11s  %s\n", "query (median)", "time", "GB/s", "reference", "time",
              "ratio");
  const auto current = [&](const Query& q, const char* entry, const char* ref) {
    const double t = c.seconds(entry), r = c.seconds(ref);
    if (t <= 0 || r <= 0) return;
    std::printf("%-24s %8.1f us %8.2f  %-18s %8.1f us  %.2fx the Cap'n Proto work\n", q.label.c_str(), t * 1e6,
                rate(q, t), "Cap'n Proto", r * 1e6, t / r);
  };
  current(w.current_small, "Entry/current/5KB", "CapnpRef/5KB");
  current(w.current_large, "Entry/current/200KB", "CapnpRef/200KB");
  const auto stored = [&](const Query& q, const char* entry, const char* warm, const char* fresh) {
    const double t = c.seconds(entry);
    if (t <= 0) return;
    std::printf("%-24s %8.2f ms %8.2f", q.label.c_str(), t * 1e3, rate(q, t));
    bool first = true;
    for (const auto& [name, label] : {std::pair{warm, "memcpy warm"}, std::pair{fresh, "memcpy fresh pages"}}) {
      const double r = c.seconds(name);
      if (r <= 0) continue;
      std::printf("%s  %-18s %8.2f ms  %.3f of its speed\n", first ? "" : std::string(45, ' ').c_str(), label,
                  r * 1e3, r / t);
      first = false;
    }
    if (first) std::printf("\n");
  };
  stored(w.history, "Entry/history/120x200KB", "MemcpyWarm/120x200KB", "MemcpyFresh/120x200KB");
  stored(w.snapshots, "Entry/snapshots/300x200KB", "MemcpyWarm/300x200KB", "MemcpyFresh/300x200KB");
}

void print_heap(const std::vector<HeapUse>& uses, const World& w) {
  std::printf("\n%-24s %14s %14s %14s %14s  %s\n", "peak heap of one query", "above start", "host reply",
              "response", "sum", "peak / sum");
  for (const auto& u : uses) {
    const auto sum = static_cast<double>(u.host_reply + u.response);
    std::printf("%-24s %14lld %14zu %14zu %14.0f  %.2f\n", u.label.c_str(), static_cast<long long>(u.peak),
                u.host_reply, u.response, sum, static_cast<double>(u.peak) / sum);
  }
  std::printf("\nreply payloads: history %zu bytes%s, snapshots %zu bytes%s\n", w.history.payload,
              w.history.truncated ? " (truncated)" : "", w.snapshots.payload,
              w.snapshots.truncated ? " (truncated)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Counted from before the first block the queries could release.
  heap::counting.store(true);
  World world;
  g_world = &world;
  set_up(world);
  std::vector<HeapUse> heap_uses;
  for (const Query* q : {&world.current_small, &world.current_large, &world.history, &world.snapshots}) {
    heap_uses.push_back(heap_of(*q));
  }
  heap::counting.store(false);

  register_all(world);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  print_ratios(collector, world);
  print_heap(heap_uses, world);
  std::fflush(stdout);

  world.plugin->shutdown();
  world.runtime->shutdown();
  benchmark::Shutdown();
  return 0;
}
