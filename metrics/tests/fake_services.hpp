#pragma once
// In-memory stand-ins for the host services the metrics module uses (message
// bus, local store, key-value store), a capturing log sink and a pinned wall
// clock, shared by the module's tests.
//
// Every fake is thread-safe: tasks call it from the runtime's workers while
// the test thread scripts and inspects it. Each fake has a CallScript through
// which a test makes an operation slow, holds it until released, or makes it
// fail; the script also counts calls and notes when each one came in. Calls
// are counted (and their arguments recorded) as they arrive, before any delay,
// so a test can see a call that is still in flight.
//
// Synchronous helpers (put, value, keys, ...) seed and inspect a fake without
// going through its script.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
// On Windows, Asio brings in windows.h and its ERROR macro, which would clash
// with the generated wire enumerant; kj undoes it (and is empty elsewhere).
#include <kj/windows-sanity.h>

#include "qor/sdk/bytes.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/log.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/runtime.hpp"
#include "qor/sdk/services.hpp"

namespace qor::metrics::detail {

// Defined beside now_ms(): swaps the wall clock it reads (null: the system
// clock) and returns the previous one.
using WallClock = std::optional<std::uint64_t> (*)();
WallClock exchange_wall_clock(WallClock clock) noexcept;

}  // namespace qor::metrics::detail

namespace qor::metrics::testing {

using SteadyClock = std::chrono::steady_clock;

// Polls `pred` every millisecond until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = SteadyClock::now() + limit;
  while (!pred()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline sdk::ByteVector to_byte_vector(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string to_text(const sdk::ByteVector& bytes) { return {bytes.begin(), bytes.end()}; }

// What happens to the calls of one fake, per operation name.
class CallScript {
 public:
  // The next `times` calls of `op` fail with `error`. Queued failures are used
  // up in order, before any standing failure.
  void fail(std::string_view op, sdk::QorError error, std::size_t times = 1) {
    std::lock_guard lock(mu_);
    auto& queue = ops_[std::string(op)].queued_failures;
    for (std::size_t i = 0; i < times; ++i) queue.push_back(error);
  }
  // Every call of `op` fails with `error` until clear_failures.
  void fail_always(std::string_view op, sdk::QorError error) {
    std::lock_guard lock(mu_);
    ops_[std::string(op)].standing_failure = std::move(error);
  }
  void clear_failures(std::string_view op) {
    std::lock_guard lock(mu_);
    auto& o = ops_[std::string(op)];
    o.queued_failures.clear();
    o.standing_failure.reset();
  }
  // The next `times` calls of `op` (every call with nullopt) answer only
  // after `delay`.
  void delay(std::string_view op, SteadyClock::duration delay, std::optional<std::size_t> times = std::nullopt) {
    std::lock_guard lock(mu_);
    auto& o = ops_[std::string(op)];
    o.delay = delay;
    o.delays_left = times;
  }
  // Calls of `op` that arrive from now on wait until release(op).
  void hold(std::string_view op) {
    std::lock_guard lock(mu_);
    auto& gate = ops_[std::string(op)].gate;
    if (!gate) gate = std::make_shared<std::atomic<bool>>(false);
  }
  void release(std::string_view op) {
    std::lock_guard lock(mu_);
    auto& gate = ops_[std::string(op)].gate;
    if (gate) gate->store(true);
    gate.reset();
  }

  // Calls of `op` so far, counted as they arrive.
  std::size_t calls(std::string_view op) const {
    std::lock_guard lock(mu_);
    auto it = ops_.find(std::string(op));
    return it == ops_.end() ? 0 : it->second.arrivals.size();
  }
  // Calls of `op` that have been answered (after any delay or hold).
  std::size_t answered(std::string_view op) const {
    std::lock_guard lock(mu_);
    auto it = ops_.find(std::string(op));
    return it == ops_.end() ? 0 : it->second.answered;
  }
  // When each call of `op` arrived, in order.
  std::vector<SteadyClock::time_point> arrivals(std::string_view op) const {
    std::lock_guard lock(mu_);
    auto it = ops_.find(std::string(op));
    return it == ops_.end() ? std::vector<SteadyClock::time_point>{} : it->second.arrivals;
  }
  bool wait_for_calls(std::string_view op, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return calls(op) >= n; }, limit);
  }

  // Run by a fake at the start of each call: counts the call, waits out its
  // delay and hold (cancellable waits on the caller's executor), and yields
  // the failure to answer with, if any.
  asio::awaitable<std::optional<sdk::QorError>> enter(std::string op) {
    SteadyClock::duration delay{};
    std::shared_ptr<std::atomic<bool>> gate;
    {
      std::lock_guard lock(mu_);
      auto& o = ops_[op];
      o.arrivals.push_back(SteadyClock::now());
      if (!o.delays_left || *o.delays_left > 0) {
        delay = o.delay;
        if (o.delays_left) --*o.delays_left;
      }
      gate = o.gate;
    }
    if (delay > SteadyClock::duration::zero()) co_await sdk::sleep_for(delay);
    while (gate && !gate->load()) co_await sdk::sleep_for(std::chrono::milliseconds(1));

    std::lock_guard lock(mu_);
    auto& o = ops_[op];
    ++o.answered;
    if (!o.queued_failures.empty()) {
      sdk::QorError error = std::move(o.queued_failures.front());
      o.queued_failures.pop_front();
      co_return error;
    }
    co_return o.standing_failure;
  }

 private:
  struct Op {
    std::deque<sdk::QorError> queued_failures;
    std::optional<sdk::QorError> standing_failure;
    SteadyClock::duration delay{};
    std::optional<std::size_t> delays_left;
    std::shared_ptr<std::atomic<bool>> gate;
    std::vector<SteadyClock::time_point> arrivals;
    std::size_t answered = 0;
  };

  mutable std::mutex mu_;
  std::map<std::string, Op, std::less<>> ops_;
};

// ---------------------------------------------------------------------------
// Message bus. Script operations: "send", and each request's topic (so
// "sys.metrics" and "sys.endpoints.register" are scripted and counted apart).
// A request is answered by the handler of its topic; without one, "sys.metrics"
// replies with the metrics text and any other topic with an empty reply.

class FakeMessageBus final : public sdk::MessageBusClient {
 public:
  using Handler = std::function<sdk::Result<sdk::Message>(const std::string& target, const sdk::Message& request)>;

  struct Request {
    std::string target;
    sdk::Message message;
    std::uint64_t timeout_ms = 0;
  };

  static constexpr std::string_view k_default_metrics_text =
      "# HELP qor_up Whether the node is up.\n# TYPE qor_up gauge\nqor_up 1\n";

  // A reply as the host-backed client builds it: field by field, without a
  // correlation id.
  static sdk::Message reply(std::string topic, std::string_view payload) {
    sdk::Message m;
    m.topic = std::move(topic);
    m.payload = sdk::Bytes(payload);
    return m;
  }

  CallScript& script() noexcept { return script_; }

  void set_metrics_text(std::string text) {
    std::lock_guard lock(mu_);
    metrics_text_ = std::move(text);
  }
  void on_request(std::string topic, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[std::move(topic)] = std::move(handler);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Request> requests(std::string_view topic) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_)
      if (r.message.topic == topic) out.push_back(r);
    return out;
  }
  std::vector<std::pair<std::string, sdk::Message>> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  sdk::Task<void> send(std::string target, sdk::Message message) override {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(std::move(target), std::move(message));
    }
    auto enter = script_.enter("send");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    co_return sdk::Result<void>();
  }

  sdk::Task<sdk::Message> request(std::string target, sdk::Message message, std::uint64_t timeout_ms) override {
    const std::string topic = message.topic;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(Request{target, message, timeout_ms});
    }
    auto enter = script_.enter(topic);
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));

    Handler handler;
    std::string metrics_text;
    {
      std::lock_guard lock(mu_);
      if (auto it = handlers_.find(topic); it != handlers_.end()) handler = it->second;
      metrics_text = metrics_text_;
    }
    if (handler) co_return handler(target, message);
    if (topic == "sys.metrics") co_return reply(topic + ".reply", metrics_text);
    co_return reply(topic + ".reply", "");
  }

 private:
  CallScript script_;
  mutable std::mutex mu_;
  std::string metrics_text_{k_default_metrics_text};
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<Request> requests_;
  std::vector<std::pair<std::string, sdk::Message>> sent_;
};

// ---------------------------------------------------------------------------
// The entries behind both store fakes: key to value, kept in insertion order
// (a key keeps its place when overwritten) or in ascending key order. Used
// under the owning fake's lock.

template <class Value, bool Sorted>
class StoreEntries {
 public:
  const Value* find(std::string_view key) const {
    const auto it = position(key);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void put(std::string_view key, Value value) {
    const auto it = position(key);
    if (it != entries_.end() && it->first == key) {
      entries_[static_cast<std::size_t>(it - entries_.begin())].second = std::move(value);
    } else {
      entries_.emplace(it, std::string(key), std::move(value));
    }
  }
  bool erase(std::string_view key) {
    const auto it = position(key);
    if (it == entries_.end() || it->first != key) return false;
    entries_.erase(it);
    return true;
  }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  std::vector<std::string> keys(std::string_view prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_)
      if (k.starts_with(prefix)) out.push_back(k);
    return out;
  }
  std::vector<std::pair<std::string, Value>> with_prefix(std::string_view prefix) const {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& entry : entries_)
      if (entry.first.starts_with(prefix)) out.push_back(entry);
    return out;
  }

 private:
  using Entries = std::vector<std::pair<std::string, Value>>;
  // Where the key stands, or (not found) where it would go.
  typename Entries::const_iterator position(std::string_view key) const {
    if constexpr (Sorted) {
      return std::lower_bound(entries_.begin(), entries_.end(), key,
                              [](const auto& e, std::string_view k) { return e.first < k; });
    } else {
      const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
      return it;
    }
  }

  Entries entries_;
};

// ---------------------------------------------------------------------------
// Local store. Script operations: "get", "set", "delete", "exists",
// "list_keys", "scan", "put_batch", "delete_batch", "clear".
// list_keys and scan answer in insertion order (a key keeps its place when
// overwritten and goes to the end when written again after a delete), as a
// host may answer in any order and nothing should rely on sorted keys.

class FakeLocalStore final : public sdk::LocalStoreClient {
 public:
  CallScript& script() noexcept { return script_; }

  void put(std::string_view key, sdk::ByteVector value) {
    std::lock_guard lock(mu_);
    entries_.put(key, std::move(value));
  }
  void put(std::string_view key, std::string_view text) { put(key, to_byte_vector(text)); }
  std::optional<sdk::ByteVector> value(std::string_view key) const {
    std::lock_guard lock(mu_);
    const auto* found = entries_.find(key);
    if (found == nullptr) return std::nullopt;
    return *found;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mu_);
    return entries_.keys();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // delete_batch answers with this count instead of the number it deleted.
  void report_delete_count(std::optional<std::uint32_t> count) {
    std::lock_guard lock(mu_);
    reported_delete_count_ = count;
  }

  // Arguments of the calls so far, in arrival order.
  std::vector<std::pair<std::string, sdk::ByteVector>> set_calls() const {
    std::lock_guard lock(mu_);
    return set_calls_;
  }
  std::vector<std::string> list_keys_calls() const {
    std::lock_guard lock(mu_);
    return list_keys_calls_;
  }
  std::vector<std::string> scan_calls() const {
    std::lock_guard lock(mu_);
    return scan_calls_;
  }
  std::vector<std::vector<std::string>> delete_batch_calls() const {
    std::lock_guard lock(mu_);
    return delete_batch_calls_;
  }

  sdk::Task<std::optional<sdk::ByteVector>> get(std::string_view key) override {
    const std::string k(key);
    auto enter = script_.enter("get");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    co_return value(k);
  }

  sdk::Task<void> set(std::string_view key, sdk::ByteVector value) override {
    const std::string k(key);
    {
      std::lock_guard lock(mu_);
      set_calls_.emplace_back(k, value);
    }
    auto enter = script_.enter("set");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    put(k, std::move(value));
    co_return sdk::Result<void>();
  }

  sdk::Task<bool> del(std::string_view key) override {
    const std::string k(key);
    auto enter = script_.enter("delete");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    co_return entries_.erase(k);
  }

  sdk::Task<bool> exists(std::string_view key) override {
    const std::string k(key);
    auto enter = script_.enter("exists");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    co_return entries_.contains(k);
  }

  sdk::Task<std::vector<std::string>> list_keys(std::string_view prefix) override {
    const std::string p(prefix);
    {
      std::lock_guard lock(mu_);
      list_keys_calls_.push_back(p);
    }
    auto enter = script_.enter("list_keys");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    co_return entries_.keys(p);
  }

  sdk::Task<std::vector<std::pair<std::string, sdk::ByteVector>>> scan(std::string_view prefix) override {
    const std::string p(prefix);
    {
      std::lock_guard lock(mu_);
      scan_calls_.push_back(p);
    }
    auto enter = script_.enter("scan");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    co_return entries_.with_prefix(p);
  }

  sdk::Task<void> put_batch(const std::vector<std::pair<std::string, sdk::ByteVector>>& entries) override {
    auto batch = entries;
    auto enter = script_.enter("put_batch");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    for (auto& [k, v] : batch) entries_.put(k, std::move(v));
    co_return sdk::Result<void>();
  }

  sdk::Task<std::uint32_t> delete_batch(const std::vector<std::string>& keys) override {
    auto batch = keys;
    {
      std::lock_guard lock(mu_);
      delete_batch_calls_.push_back(batch);
    }
    auto enter = script_.enter("delete_batch");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    std::uint32_t deleted = 0;
    for (const auto& k : batch)
      if (entries_.erase(k)) ++deleted;
    co_return reported_delete_count_.value_or(deleted);
  }

  sdk::Task<void> clear() override {
    auto enter = script_.enter("clear");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    entries_.clear();
    co_return sdk::Result<void>();
  }

 private:
  CallScript script_;
  mutable std::mutex mu_;
  StoreEntries<sdk::ByteVector, /*Sorted=*/false> entries_;
  std::optional<std::uint32_t> reported_delete_count_;
  std::vector<std::pair<std::string, sdk::ByteVector>> set_calls_;
  std::vector<std::string> list_keys_calls_;
  std::vector<std::string> scan_calls_;
  std::vector<std::vector<std::string>> delete_batch_calls_;
};

// ---------------------------------------------------------------------------
// Key-value store. Script operations: "get", "set", "delete", "exists",
// "scan", "list_keys", "batch_write", "kv_watch", "kv_poll", "kv_unwatch".
// scan and list_keys answer in ascending key order. A watch ("sub-1",
// "sub-2", ...) collects every later put and delete under its prefix until
// kv_poll hands them out.

class FakeKvStore final : public sdk::KvStoreClient {
 public:
  CallScript& script() noexcept { return script_; }

  void put(std::string_view key, std::string_view text) {
    std::lock_guard lock(mu_);
    write_locked(std::string(key), sdk::Bytes(text));
  }
  std::optional<sdk::Bytes> value(std::string_view key) const {
    std::lock_guard lock(mu_);
    const auto* found = values_.find(key);
    if (found == nullptr) return std::nullopt;
    return *found;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mu_);
    return values_.keys();
  }
  // Arguments of the set calls so far, in arrival order.
  std::vector<std::pair<std::string, sdk::Bytes>> set_calls() const {
    std::lock_guard lock(mu_);
    return set_calls_;
  }

  sdk::Task<std::optional<sdk::Bytes>> get(std::string_view key) override {
    const std::string k(key);
    auto enter = script_.enter("get");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    co_return value(k);
  }

  sdk::Task<void> set(std::string_view key, sdk::Bytes value) override {
    const std::string k(key);
    {
      std::lock_guard lock(mu_);
      set_calls_.emplace_back(k, value);
    }
    auto enter = script_.enter("set");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    write_locked(k, std::move(value));
    co_return sdk::Result<void>();
  }

  sdk::Task<void> del(std::string_view key) override {
    const std::string k(key);
    auto enter = script_.enter("delete");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    erase_locked(k);
    co_return sdk::Result<void>();
  }

  sdk::Task<bool> exists(std::string_view key) override {
    const std::string k(key);
    auto enter = script_.enter("exists");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    co_return values_.contains(k);
  }

  sdk::Task<std::vector<std::pair<std::string, sdk::Bytes>>> scan(std::string_view prefix) override {
    const std::string p(prefix);
    auto enter = script_.enter("scan");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    co_return values_.with_prefix(p);
  }

  sdk::Task<std::vector<std::string>> list_keys(std::string_view prefix) override {
    const std::string p(prefix);
    auto enter = script_.enter("list_keys");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    co_return values_.keys(p);
  }

  sdk::Task<std::uint32_t> batch_write(std::vector<std::pair<std::string, std::optional<sdk::Bytes>>> ops) override {
    auto enter = script_.enter("batch_write");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    std::uint32_t applied = 0;
    for (auto& [k, v] : ops) {
      if (v) {
        write_locked(k, std::move(*v));
        ++applied;
      } else if (erase_locked(k)) {
        ++applied;
      }
    }
    co_return applied;
  }

  sdk::Task<std::string> kv_watch(std::string_view prefix) override {
    const std::string p(prefix);
    auto enter = script_.enter("kv_watch");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    std::string id = "sub-" + std::to_string(++last_subscription_);
    watches_[id].prefix = p;
    co_return id;
  }

  sdk::Task<std::vector<sdk::KvChangeEvent>> kv_poll(std::string_view subscription_id) override {
    const std::string id(subscription_id);
    auto enter = script_.enter("kv_poll");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) co_return std::vector<sdk::KvChangeEvent>{};
    co_return std::exchange(it->second.pending, {});
  }

  sdk::Task<bool> kv_unwatch(std::string_view subscription_id) override {
    const std::string id(subscription_id);
    auto enter = script_.enter("kv_unwatch");
    auto failure = co_await std::move(enter);
    if (failure) co_return sdk::fail(std::move(*failure));
    std::lock_guard lock(mu_);
    co_return watches_.erase(id) > 0;
  }

 private:
  struct WatchState {
    std::string prefix;
    std::vector<sdk::KvChangeEvent> pending;
  };

  void write_locked(const std::string& key, sdk::Bytes value) {
    for (auto& [id, w] : watches_)
      if (key.starts_with(w.prefix)) w.pending.push_back({sdk::KvChangeEvent::Put{key, value}});
    values_.put(key, std::move(value));
  }
  bool erase_locked(const std::string& key) {
    if (!values_.erase(key)) return false;
    for (auto& [id, w] : watches_)
      if (key.starts_with(w.prefix)) w.pending.push_back({sdk::KvChangeEvent::Delete{key}});
    return true;
  }

  CallScript script_;
  mutable std::mutex mu_;
  StoreEntries<sdk::Bytes, /*Sorted=*/true> values_;
  std::vector<std::pair<std::string, sdk::Bytes>> set_calls_;
  std::map<std::string, WatchState, std::less<>> watches_;
  std::uint64_t last_subscription_ = 0;
};

// ---------------------------------------------------------------------------
// Log capture: installs a process-wide sink for its lifetime and keeps every
// record. The records live in shared state, so an event logged by a task
// that outlives the capture cannot touch a dead object.

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    auto state = state_;
    previous_ = sdk::set_log_sink([state](const sdk::LogRecord& record) {
      std::lock_guard lock(state->mu);
      state->records.push_back(record);
    });
  }
  ~LogCapture() { sdk::set_log_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<sdk::LogRecord> records() const {
    std::lock_guard lock(state_->mu);
    return state_->records;
  }
  std::vector<sdk::LogRecord> with_message(std::string_view message) const {
    std::vector<sdk::LogRecord> out;
    for (auto& r : records())
      if (r.message == message) out.push_back(std::move(r));
    return out;
  }
  std::size_t count(std::string_view message) const { return with_message(message).size(); }
  bool wait_for(std::string_view message, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return count(message) >= n; }, limit);
  }
  void clear() {
    std::lock_guard lock(state_->mu);
    state_->records.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<sdk::LogRecord> records;
  };
  std::shared_ptr<State> state_;
  sdk::LogSink previous_;
};

// ---------------------------------------------------------------------------
// Pins now_ms() while alive; a negative reading stands for a clock set before
// the Unix epoch. The reading can be moved while tasks run.

class ScopedWallClock {
 public:
  explicit ScopedWallClock(std::int64_t ms) {
    set(ms);
    previous_ = detail::exchange_wall_clock(&read);
  }
  ~ScopedWallClock() { detail::exchange_wall_clock(previous_); }
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

  static void set(std::int64_t ms) { reading().store(ms); }

 private:
  static std::atomic<std::int64_t>& reading() {
    static std::atomic<std::int64_t> ms{0};
    return ms;
  }
  static std::optional<std::uint64_t> read() {
    const std::int64_t ms = reading().load();
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
  }

  detail::WallClock previous_;
};

}  // namespace qor::metrics::testing
