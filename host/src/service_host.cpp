/*
 * Carries calls from a loaded module, which arrive through a C-style function table, to handlers
 * looked up by service and method name, and hands reply bytes back in heap buffers that the module
 * returns through free_response. call_service_entry turns the raw pointers into views.
 * ServiceHost::call finds the handler, counts the call, applies any injected failure or delay,
 * copies the request into word-aligned storage and runs the handler on it. hand_out records each
 * reply buffer in one process-wide ledger keyed by its address. The other members let the embedder
 * seed and inspect the stores, read call and buffer counters, and inject or lift faults; the
 * destructor lifts delays so waiting calls wake.
 */
#include "qor/host/service_host.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>

#include <kj/exception.h>

#include "service_state.hpp"

namespace qor::host {

namespace {

// ---------------------------------------------------------------------------
// Reply buffers. free_response gets only a pointer and a length, so the
// buffers of every host in the process are looked up in one ledger.

struct LedgerEntry {
  // The length recorded at hand-out, compared with the length the module passes back when it
  // frees.
  std::size_t len;
  // Shared so the counters outlive their ServiceHost: a buffer freed after its host is gone still
  // updates them.
  std::shared_ptr<BufferCounters> owner;
};

// mu guards live only; strays is atomic so stray_frees can read it without taking the lock.
struct Ledger {
  std::mutex mu;
  // Keyed by buffer address, since an address is all that free_response receives.
  std::unordered_map<std::uint8_t*, LedgerEntry> live;
  std::atomic<std::uint64_t> strays{0};
};

// A function-local static, created once on first use, so every host in the process shares the same
// instance.
Ledger& ledger() {
  static Ledger* instance = new Ledger;  // never destroyed: a module may free during exit
  return *instance;
}

// A copy of `bytes` in a new buffer recorded in the ledger; null when empty.
std::uint8_t* hand_out(const std::vector<std::uint8_t>& bytes, const std::shared_ptr<BufferCounters>& owner) {
  // An empty reply records nothing, and call_service_entry then reports length 0, so a later free
  // of the null pointer returns early.
  if (bytes.empty()) return nullptr;
  // Allocated with new[], matched by the delete[] in host_free_response.
  auto* ptr = new std::uint8_t[bytes.size()];
  std::memcpy(ptr, bytes.data(), bytes.size());
  {
    Ledger& l = ledger();
    std::lock_guard lock(l.mu);
    l.live.emplace(ptr, LedgerEntry{bytes.size(), owner});
  }
  // Counted only after the buffer is in the ledger.
  owner->handed_out.fetch_add(1);
  return ptr;
}

// The entry is moved out and erased under the lock, so a second free of the same address finds
// nothing and counts as a stray instead of deleting twice.
void host_free_response(std::uint8_t* ptr, std::size_t len) noexcept {
  if (ptr == nullptr) return;
  Ledger& l = ledger();
  std::optional<LedgerEntry> entry;
  {
    std::lock_guard lock(l.mu);
    if (auto it = l.live.find(ptr); it != l.live.end()) {
      entry = std::move(it->second);
      l.live.erase(it);
    }
  }
  if (!entry) {
    // Not ours, or given back twice: releasing it would corrupt the heap.
    l.strays.fetch_add(1);
    return;
  }
  // A wrong length is counted but the buffer is still released, because the ledger, not the
  // caller, knows the real size.
  if (entry->len != len) entry->owner->length_mismatches.fetch_add(1);
  delete[] ptr;
  entry->owner->freed.fetch_add(1);
}

// An empty, noexcept body that fills the table's reserved slot.
void host_reserved_callback() noexcept {}

// The raw bytes of the text, with no terminating zero.
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Names from the module may be any bytes; error texts must be UTF-8.
std::string printable(std::string_view name) { return sdk::to_utf8_lossy(name); }

// Joins the names with a dot, for example "kvstore" and "get" give "kvstore.get"; method_stats and
// faults are both keyed this way.
std::string key_of(std::string_view service, std::string_view method) {
  std::string key(service);
  key += '.';
  key += method;
  return key;
}

// Built once, on the first call, by thread-safe static initialisation. Each add_ function assigns
// whole services by name, so a later assignment to the same name would replace an earlier one.
const HandlerTable& handlers() {
  static const HandlerTable table = [] {
    HandlerTable t;
    add_storage_handlers(t);
    add_bus_handlers(t);
    add_registry_handlers(t);
    return t;
  }();
  return table;
}

// std::map iterates in sorted order, so the names come out alphabetically, for example "delete,
// exists, get".
std::string method_list(const std::map<std::string, Handler, std::less<>>& methods) {
  std::string out;
  for (const auto& [name, handler] : methods) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// With the services shown, this gives "assets, blobstore, eventbus, kvstore, localstore,
// messagebus, registry".
std::string service_list() {
  std::string out;
  for (const auto& [name, methods] : handlers()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

ServiceHost::ServiceHost(MetricsSource metrics_source) : state_(std::make_unique<State>(std::move(metrics_source))) {}

// Wakes any call that is waiting out an injected delay.
ServiceHost::~ServiceHost() { release_delays(); }

// The table carries this host as host_context, so it is usable only while this ServiceHost lives.
ServiceVTable ServiceHost::vtable(const sdk::RuntimeHandle* runtime) {
  ServiceVTable table{};
  table.abi_version = 1;
  table.host_context = this;
  table.call_service = &ServiceHost::call_service_entry;
  table.free_response = &host_free_response;
  table.reserved_callback = &host_reserved_callback;
  table.runtime_handle = runtime;
  return table;
}

// The C boundary: nothing may escape, so every failure becomes a status code.
std::int32_t ServiceHost::call_service_entry(void* host_context, const std::uint8_t* service, std::size_t service_len,
                               const std::uint8_t* method, std::size_t method_len, const std::uint8_t* request,
                               std::size_t request_len, std::uint8_t** response, std::size_t* response_len) noexcept {
  // With nowhere to write the reply, this returns without touching either output.
  if (response == nullptr || response_len == nullptr) return static_cast<std::int32_t>(CallStatus::BadRequest);
  *response = nullptr;
  *response_len = 0;
  auto* host = static_cast<ServiceHost*>(host_context);
  try {
    // A null pointer gives an empty view whatever length comes with it; the same holds for the
    // method and the request.
    const std::string_view service_name(reinterpret_cast<const char*>(service), service == nullptr ? 0 : service_len);
    const std::string_view method_name(reinterpret_cast<const char*>(method), method == nullptr ? 0 : method_len);
    const std::span<const std::uint8_t> request_bytes(request, request == nullptr ? 0 : request_len);
    // From here on the outputs are already null and 0, so a throw on any path leaves the module
    // with no buffer.
    CallResult result = host->call(service_name, method_name, request_bytes);
    *response = hand_out(result.reply, host->state_->buffers);
    *response_len = *response == nullptr ? 0 : result.reply.size();
    return static_cast<std::int32_t>(result.status);
  } catch (...) {
    // Out of memory while answering; no text can be made either.
    return static_cast<std::int32_t>(CallStatus::HostFault);
  }
}

// Order: find service, find method, count the call, apply the fault, check the size, then decode
// and run the handler. Unknown names are answered before any counting, so they never show up in
// call_count.
CallResult ServiceHost::call(std::string_view service, std::string_view method,
                             std::span<const std::uint8_t> request) {
  const auto& table = handlers();
  const auto svc = table.find(service);
  if (svc == table.end()) {
    return {CallStatus::UnknownService,
            text_bytes("unknown service '" + printable(service) + "' (this host serves: " + service_list() + ")")};
  }
  const auto entry = svc->second.find(method);
  if (entry == svc->second.end()) {
    return {CallStatus::UnknownMethod,
            text_bytes("service '" + svc->first + "' has no method '" + printable(method) +
                       "' (it has: " + method_list(svc->second) + ")")};
  }
  // Built from the table's own names rather than the caller's views.
  const std::string key = key_of(svc->first, entry->first);

  // The fault is copied out under the lock, so a change made while this call runs does not affect
  // it.
  State::Fault fault;
  {
    std::unique_lock lock(state_->calls_mu);
    // Counted before the delay and before any refusal, so delayed calls count as in flight and
    // refused calls still count as calls.
    ++state_->method_stats[key].started;
    if (auto it = state_->faults.find(key); it != state_->faults.end()) fault = it->second;
    if (fault.delay.count() > 0) {
      // wait_for releases calls_mu while waiting and returns when the delay runs out or
      // release_delays sets the flag. Once the flag is set, the predicate is already true and
      // later delays do not wait at all.
      state_->delay_cv.wait_for(lock, fault.delay, [this] { return state_->delays_released; });
    }
  }
  // Counts the call as finished on every exit from here, including throws, which keeps
  // calls_in_flight equal to started minus finished.
  struct Finish {
    State& state;
    const std::string& key;
    ~Finish() {
      std::lock_guard lock(state.calls_mu);
      ++state.method_stats[key].finished;
    }
  } finish{*state_, key};

  // An injected failure takes effect after the delay and before the request is looked at, so even
  // a malformed request gets this text.
  if (fault.fail_text) return {CallStatus::Refused, text_bytes(*fault.fail_text)};

  const std::string what = "'" + key + "' request";
  // Cap'n Proto reads whole words in place: copy into word-aligned storage.
  if (request.empty() || request.size() % sizeof(capnp::word) != 0) {
    return {CallStatus::BadRequest, text_bytes("Failed to read " + what + ": " + std::to_string(request.size()) +
                                               " bytes is not a whole, non-empty number of words")};
  }
  // The reader reads from this array, and the handler's reply bytes are built separately, so
  // nothing refers to it after return.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(request.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), request.data(), request.size());
  try {
    sdk::check_segment_count(request);
    capnp::FlatArrayMessageReader reader(words, sdk::reader_options());
    Outcome outcome = entry->second(*state_, reader);
    // A handler's refusal text is answered as Refused.
    if (!outcome) return {CallStatus::Refused, text_bytes(outcome.error())};
    return {CallStatus::Ok, std::move(*outcome)};
  } catch (const kj::Exception& e) {
    return {CallStatus::BadRequest, text_bytes("Failed to read " + what + ": " + sdk::capnp_error_text(e))};
  } catch (const BadRequest& e) {
    return {CallStatus::BadRequest, text_bytes("Failed to read " + what + ": " + e.text)};
  } catch (const std::bad_alloc&) {
    // Rethrown so call_service_entry answers HostFault without building a text, which could fail
    // again.
    throw;
  } catch (const std::exception& e) {
    return {CallStatus::HostFault, text_bytes("host fault while answering " + what + ": " + e.what())};
  }
}

// Each counter is loaded separately, so the three values are not one atomic snapshot.
BufferStats ServiceHost::buffer_stats() const {
  const auto& b = *state_->buffers;
  BufferStats stats;
  // freed first: a buffer is counted handed out before it can be freed.
  stats.freed = b.freed.load();
  stats.handed_out = b.handed_out.load();
  stats.length_mismatches = b.length_mismatches.load();
  return stats;
}

// Static because the ledger and its stray count cover every host in the process.
std::uint64_t ServiceHost::stray_frees() { return ledger().strays.load(); }

// ---- stores ----

void ServiceHost::local_put(std::string key, std::vector<std::uint8_t> value) {
  // Seeds the store directly, without request decoding or the UTF-8 check, and replaces any
  // existing value.
  std::lock_guard lock(state_->local_mu);
  state_->local.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::vector<std::uint8_t>> ServiceHost::local_get(std::string_view key) const {
  std::lock_guard lock(state_->local_mu);
  // Returns a copy of the bytes, taken under the lock.
  if (auto it = state_->local.find(key); it != state_->local.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> ServiceHost::local_keys(std::string_view prefix) const {
  std::lock_guard lock(state_->local_mu);
  std::vector<std::string> keys;
  // In key order; an empty prefix lists every key.
  for_prefix(state_->local, prefix, [&](const auto& kv) { keys.push_back(kv.first); });
  return keys;
}

std::optional<std::vector<std::uint8_t>> ServiceHost::kv_get(std::string_view key) const {
  std::lock_guard lock(state_->kv_mu);
  if (auto it = state_->kv.find(key); it != state_->kv.end()) return it->second;
  return std::nullopt;
}

void ServiceHost::put_asset(std::string path, std::vector<std::uint8_t> data) {
  std::lock_guard lock(state_->asset_mu);
  state_->assets.insert_or_assign(std::move(path), std::move(data));
}

void ServiceHost::register_module(std::string id, sdk::ModuleInfo info) {
  std::lock_guard lock(state_->registry_mu);
  state_->modules.insert_or_assign(std::move(id), std::move(info));
}

std::vector<Endpoint> ServiceHost::endpoints() const {
  // A copy taken under bus_mu, so later registrations do not change it.
  std::lock_guard lock(state_->bus_mu);
  return state_->endpoints;
}

std::vector<SentMessage> ServiceHost::sent_messages() const {
  std::lock_guard lock(state_->bus_mu);
  return state_->sent;
}

std::vector<PublishedEvent> ServiceHost::published_events() const {
  std::lock_guard lock(state_->bus_mu);
  return state_->events;
}

void ServiceHost::set_metrics_source(MetricsSource source) {
  // Under bus_mu because sys_metrics copies the source under the same lock.
  std::lock_guard lock(state_->bus_mu);
  state_->metrics_source = std::move(source);
}

std::uint64_t ServiceHost::call_count(std::string_view service, std::string_view method) const {
  std::lock_guard lock(state_->calls_mu);
  auto it = state_->method_stats.find(key_of(service, method));
  // Calls that were started, including refused, failed and still-running ones; 0 for a pair never
  // called.
  return it == state_->method_stats.end() ? 0 : it->second.started;
}

std::uint64_t ServiceHost::calls_in_flight(std::string_view service, std::string_view method) const {
  std::lock_guard lock(state_->calls_mu);
  auto it = state_->method_stats.find(key_of(service, method));
  // Calls counted as started that Finish has not yet counted as finished, including those waiting
  // in a delay.
  return it == state_->method_stats.end() ? 0 : it->second.started - it->second.finished;
}

// ---- faults ----

void ServiceHost::fail_method(std::string service, std::string method, std::string text) {
  std::lock_guard lock(state_->calls_mu);
  // operator[] keeps any delay already set for the key. Names are not checked against the table,
  // and call answers unknown names before looking at faults, so a fault on an unknown pair never
  // fires.
  state_->faults[key_of(service, method)].fail_text = std::move(text);
}

void ServiceHost::delay_method(std::string service, std::string method, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->calls_mu);
  // A delay of zero or less means no wait, because call checks count() > 0; a call already waiting
  // keeps the delay it copied.
  state_->faults[key_of(service, method)].delay = delay;
}

void ServiceHost::clear_faults() {
  std::lock_guard lock(state_->calls_mu);
  // Removes failures and delays but leaves the call counts and delays_released unchanged.
  state_->faults.clear();
}

void ServiceHost::release_delays() {
  {
    std::lock_guard lock(state_->calls_mu);
    // No shown code sets this back to false, so after the first release every later delay is
    // skipped.
    state_->delays_released = true;
  }
  // Notified after the lock is dropped, so woken callers can take calls_mu at once.
  state_->delay_cv.notify_all();
}

}  // namespace qor::host
