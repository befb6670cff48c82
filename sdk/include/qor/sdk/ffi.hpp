#pragma once
// The C boundary: response buffers, input decoding, the lifecycle drivers, and
// the one module instance behind the entry points.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "qor/sdk/abi.h"
#include "qor/sdk/context.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/module.hpp"
#include "qor/sdk/module_context.hpp"
#include "qor/sdk/version.hpp"

namespace qor::sdk::ffi {

inline SdkResponseBuffer null_response() noexcept { return {nullptr, 0}; }
// Releases a buffer the library returned; null or zero length does nothing.
void free_buffer(std::uint8_t* ptr, std::size_t len) noexcept;

// The drivers: each contains every failure of the module, panics included.
std::int32_t init_module(QorModule& module, const std::uint8_t* data, std::size_t len) noexcept;
std::int32_t on_ready_module(QorModule& module, const std::uint8_t* data, std::size_t len) noexcept;
SdkResponseBuffer handle_with_module(QorModule& module, const std::uint8_t* data, std::size_t len) noexcept;
SdkResponseBuffer get_metadata(QorModule& module) noexcept;
std::int32_t shutdown_module(QorModule& module) noexcept;

// The one module object of the library: created by the first locking call,
// never destroyed, every use serialised by its mutex.
template <class Module>
class ModuleInstance {
 public:
  template <class Fn>
  static auto with_locked(Fn&& fn) noexcept {
    Cell& cell = get();
    std::lock_guard lock(cell.mutex);
    return std::forward<Fn>(fn)(cell.module);
  }

 private:
  struct Cell {
    std::mutex mutex;
    Module module{};
  };
  static Cell& get() noexcept {
    // Leaked on purpose: the instance must outlive every late call, even during exit.
    static Cell* cell = new Cell();
    return *cell;
  }
};

}  // namespace qor::sdk::ffi

// Binds a module type to the eight C entry points. Use once, in the module's
// main source file, at namespace scope.
#define QOR_DECLARE_MODULE(ModuleType)                                                                    \
  using MODULE_INSTANCE = ::qor::sdk::ffi::ModuleInstance<ModuleType>;                                    \
  extern "C" {                                                                                            \
  QOR_MODULE_EXPORT uint8_t qor_module_inject_services_sdk(const ServiceVTable* vtable) {                 \
    return ::qor::sdk::store_service_vtable(vtable);                                                      \
  }                                                                                                       \
  QOR_MODULE_EXPORT int32_t qor_module_init_sdk(const uint8_t* data, size_t len) {                        \
    return MODULE_INSTANCE::with_locked([&](ModuleType& m) { return ::qor::sdk::ffi::init_module(m, data, len); }); \
  }                                                                                                       \
  QOR_MODULE_EXPORT int32_t qor_module_on_ready_sdk(const uint8_t* data, size_t len) {                    \
    return MODULE_INSTANCE::with_locked(                                                                  \
        [&](ModuleType& m) { return ::qor::sdk::ffi::on_ready_module(m, data, len); });                   \
  }                                                                                                       \
  QOR_MODULE_EXPORT SdkResponseBuffer qor_module_handle_sdk(const uint8_t* data, size_t len) {            \
    return MODULE_INSTANCE::with_locked(                                                                  \
        [&](ModuleType& m) { return ::qor::sdk::ffi::handle_with_module(m, data, len); });                \
  }                                                                                                       \
  QOR_MODULE_EXPORT SdkResponseBuffer qor_module_metadata_sdk(void) {                                     \
    return MODULE_INSTANCE::with_locked([](ModuleType& m) { return ::qor::sdk::ffi::get_metadata(m); });  \
  }                                                                                                       \
  QOR_MODULE_EXPORT int32_t qor_module_shutdown_sdk(void) {                                               \
    return MODULE_INSTANCE::with_locked([](ModuleType& m) { return ::qor::sdk::ffi::shutdown_module(m); }); \
  }                                                                                                       \
  QOR_MODULE_EXPORT void qor_module_free_buffer_sdk(uint8_t* ptr, size_t len) {                           \
    ::qor::sdk::ffi::free_buffer(ptr, len);                                                               \
  }                                                                                                       \
  QOR_MODULE_EXPORT const char* qor_module_sdk_version(void) { return ::qor::sdk::k_sdk_version; }        \
  }                                                                                                       \
  static_assert(true, "")
