/*
 * Stands in for a host process in SDK tests. install builds one process-wide FakeHost and stores
 * its service table once. call_service records each request, looks up a scripted handler by
 * service and method under the mutex, runs it outside the lock, and copies any reply bytes into a
 * new array that it tracks in live_buffers_. free_response deletes a buffer only when both the
 * pointer and the length match a tracked entry, and counts anything else as a bad free. All
 * counters and recorded calls are read under the same mutex.
 */
#include "support/fake_host.hpp"

#include <cstring>
#include <stdexcept>
#include <thread>

namespace qor::sdk::testing {

FakeReply FakeReply::error(std::int32_t code, std::optional<std::string> text) {
  FakeReply r;
  r.code = code;
  // Without text the buffer stays unset, so call_service hands out no buffer at all.
  if (text) r.buffer = std::vector<std::uint8_t>(text->begin(), text->end());
  return r;
}

FakeHost& FakeHost::install(RuntimeHandle runtime) {
  // The lambda runs only on the first call, so a runtime passed on later calls is ignored. If it
  // throws, the static is not initialized and the next call tries again.
  static FakeHost* host = [&] {
    auto* h = new FakeHost();  // lives for the whole test process, like a real host
    h->runtime_ = std::move(runtime);
    h->table_.abi_version = 2;
    h->table_.host_context = h;
    h->table_.call_service = &FakeHost::call_service;
    h->table_.free_response = &FakeHost::free_response;
    h->table_.reserved_callback = &FakeHost::reserved;
    // The slot points at the handle stored inside this object only when a handle was given;
    // otherwise it is null.
    h->table_.runtime_handle = h->runtime_ ? &h->runtime_ : nullptr;
    if (store_service_vtable(&h->table_) != 0) throw std::logic_error("another service table is already stored");
    return h;
  }();
  return *host;
}

void FakeHost::reset() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
  calls_.clear();
}

void FakeHost::on(std::string service, std::string method, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  // A second script for the same service and method replaces the first.
  handlers_[{std::move(service), std::move(method)}] = std::move(handler);
}

void FakeHost::reply(std::string service, std::string method, FakeReply reply) {
  // The reply is captured by value, so every call gets its own copy of it.
  on(std::move(service), std::move(method), [reply](const RecordedCall&) { return reply; });
}

std::vector<RecordedCall> FakeHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::size_t FakeHost::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}
std::size_t FakeHost::buffers_handed_out() const {
  std::lock_guard lock(mutex_);
  return handed_out_;
}
std::size_t FakeHost::buffers_freed() const {
  std::lock_guard lock(mutex_);
  return freed_;
}
std::size_t FakeHost::outstanding_buffers() const {
  std::lock_guard lock(mutex_);
  return live_buffers_.size();
}
std::size_t FakeHost::bad_frees() const {
  std::lock_guard lock(mutex_);
  return bad_frees_;
}

std::int32_t FakeHost::call_service(void* host_ptr, const std::uint8_t* service, std::size_t service_len,
                                    const std::uint8_t* method, std::size_t method_len, const std::uint8_t* request,
                                    std::size_t request_len, std::uint8_t** response, std::size_t* response_len) {
  auto* host = static_cast<FakeHost*>(host_ptr);
  RecordedCall call;
  call.service.assign(reinterpret_cast<const char*>(service), service_len);
  call.method.assign(reinterpret_cast<const char*>(method), method_len);
  // A zero-length request leaves the vector empty and never does arithmetic on the request
  // pointer.
  if (request_len != 0) call.request.assign(request, request + request_len);

  FakeHandler handler;
  {
    std::lock_guard lock(host->mutex_);
    // The call is recorded before any handler runs, so unscripted calls show up in calls() too.
    // The handler is copied out so it runs without holding the lock.
    host->calls_.push_back(call);
    if (auto it = host->handlers_.find({call.service, call.method}); it != host->handlers_.end())
      handler = it->second;
  }
  // An unscripted pair answers code 99 with a text body, for example "no script for
  // localstore.set".
  FakeReply reply = handler ? handler(call) : FakeReply::error(99, "no script for " + call.service + "." + call.method);
  // The delay happens outside the lock, so other calls and the counters are not blocked by it.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);

  // The static dummy is never tracked, so handing it back to free_response counts as a bad free.
  if (reply.zero_length_pointer) {
    static std::uint8_t dummy = 0;
    *response = &dummy;
    *response_len = 0;
    return reply.code;
  }
  // An unset or empty buffer leaves *response and *response_len untouched.
  if (reply.buffer && !reply.buffer->empty()) {
    auto* buf = new std::uint8_t[reply.buffer->size()];
    std::memcpy(buf, reply.buffer->data(), reply.buffer->size());
    {
      std::lock_guard lock(host->mutex_);
      host->live_buffers_[buf] = reply.buffer->size();
      ++host->handed_out_;
    }
    *response = buf;
    *response_len = reply.buffer->size();
  }
  return reply.code;
}

void FakeHost::free_response(std::uint8_t* ptr, std::size_t len) {
  FakeHost& host = install();
  {
    std::lock_guard lock(host.mutex_);
    auto it = host.live_buffers_.find(ptr);
    // On a length mismatch the buffer stays live and is not deleted.
    if (it == host.live_buffers_.end() || it->second != len) {
      ++host.bad_frees_;
      return;
    }
    host.live_buffers_.erase(it);
    ++host.freed_;
  }
  delete[] ptr;
}

void FakeHost::reserved() { std::abort(); }  // the module must never call it

std::vector<std::uint8_t> to_bytes(capnp::MessageBuilder& message) { return capnp_serialize(message); }

// Polls every 5 ms and gives up once the limit has passed.
bool wait_for_no_outstanding(const FakeHost& host, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (host.outstanding_buffers() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qor::sdk::testing
