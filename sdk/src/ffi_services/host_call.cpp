/*
 * Holds the host's service table and forwards service calls through it. store_service_vtable
 * accepts a single table after checking its version and function pointers, copies it into static
 * storage and publishes the pointer atomically; stored_service_vtable, get_runtime_handle and
 * call_service_raw then read that pointer without a lock. call_service_raw calls the host's
 * call_service, lets HostBufferGuard hand the reply buffer back through free_response, and turns a
 * non-zero code into an error text.
 */
#include "qor/sdk/host_call.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include <capnp/serialize.h>
#include <kj/io.h>

#include "qor/sdk/runtime.hpp"
#include "qor/sdk/utf8.hpp"

namespace qor::sdk {

namespace {

// The one stored table: written once under the mutex, read afterwards without a lock.
ServiceVTable g_table_storage{};
// Null until a table is stored; the release store after the copy pairs with the acquire loads, so
// a reader that sees the pointer also sees the whole table.
std::atomic<const ServiceVTable*> g_table{nullptr};
std::mutex g_store_mutex;

class HostBufferGuard {
 public:
  HostBufferGuard(QorFreeResponseFn free_fn, std::uint8_t* ptr, std::size_t len) noexcept
      : free_(free_fn), ptr_(ptr), len_(len) {}
  HostBufferGuard(const HostBufferGuard&) = delete;
  HostBufferGuard& operator=(const HostBufferGuard&) = delete;
  // The host's buffer goes back exactly once, on every road out, even if copying it throws.
  ~HostBufferGuard() {
    if (ptr_ != nullptr && len_ != 0) free_(ptr_, len_);
  }

 private:
  QorFreeResponseFn free_;
  std::uint8_t* ptr_;
  std::size_t len_;
};

}  // namespace

std::uint8_t store_service_vtable(const ServiceVTable* vtable) noexcept {
  if (vtable == nullptr) return 1;
  if (vtable->abi_version != 1 && vtable->abi_version != 2) return 1;
  // A table whose functions are missing could only crash later, on some unrelated call.
  if (vtable->call_service == nullptr || vtable->free_response == nullptr ||
      vtable->reserved_callback == nullptr)
    return 1;
  std::lock_guard lock(g_store_mutex);
  // A second table is refused, identical or not; checking under the mutex keeps two racing callers
  // from both copying.
  if (g_table.load(std::memory_order_acquire) != nullptr) return 1;
  std::memcpy(&g_table_storage, vtable, sizeof(ServiceVTable));
  g_table.store(&g_table_storage, std::memory_order_release);
  return 0;
}

const ServiceVTable* stored_service_vtable() noexcept { return g_table.load(std::memory_order_acquire); }

RuntimeHandle get_runtime_handle() {
  const ServiceVTable* table = stored_service_vtable();
  if (table == nullptr || table->runtime_handle == nullptr) return nullptr;
  // runtime_handle is read as a pointer to a RuntimeHandle, and that handle is returned by copy.
  return *static_cast<const RuntimeHandle*>(table->runtime_handle);
}

std::expected<ReplyBytes, std::string> call_service_raw(std::string_view service, std::string_view method,
                                                        std::span<const std::uint8_t> request) {
  const ServiceVTable* table = stored_service_vtable();
  if (table == nullptr) return std::unexpected<std::string>("Service vtable not initialized");

  std::uint8_t* reply = nullptr;
  std::size_t reply_len = 0;
  const std::int32_t code = table->call_service(
      table->host_context, reinterpret_cast<const std::uint8_t*>(service.data()), service.size(),
      reinterpret_cast<const std::uint8_t*>(method.data()), method.size(), request.data(), request.size(),
      &reply, &reply_len);
  HostBufferGuard guard(table->free_response, reply, reply_len);
  const bool has_buffer = reply != nullptr && reply_len != 0;

  if (code != 0) {
    if (has_buffer) {
      // On failure a buffer holds the host's error text, repaired to valid UTF-8; without one, the
      // code number is reported instead.
      return std::unexpected(to_utf8_lossy({reinterpret_cast<const char*>(reply), reply_len}));
    }
    return std::unexpected("Service call failed with code " + std::to_string(code));
  }
  if (!has_buffer) return ReplyBytes{};
  return ReplyBytes::copy_from(reply, reply_len);
}

}  // namespace qor::sdk
