#pragma once
// A module library loaded with dlopen and seen only through its eight entry
// points. Every buffer the module hands over comes back as a ModuleBuffer,
// which gives it back through qor_module_free_buffer_sdk exactly once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "qor/sdk/abi.h"

namespace qor::host {

class PluginLibrary;

class ModuleBuffer {
 public:
  ModuleBuffer() = default;
  ModuleBuffer(ModuleBuffer&& other) noexcept;
  ModuleBuffer& operator=(ModuleBuffer&& other) noexcept;
  ModuleBuffer(const ModuleBuffer&) = delete;
  ModuleBuffer& operator=(const ModuleBuffer&) = delete;
  ~ModuleBuffer() { release(); }

  // Null for the module's "no data" (null pointer).
  bool is_null() const noexcept { return ptr_ == nullptr; }
  std::span<const std::uint8_t> bytes() const noexcept;
  std::string_view text() const noexcept;
  // Gives the buffer back now; afterwards this is null.
  void release() noexcept;

 private:
  friend class PluginLibrary;
  ModuleBuffer(const PluginLibrary* owner, SdkResponseBuffer buffer) noexcept
      : owner_(owner), ptr_(buffer.ptr), len_(buffer.len) {}

  const PluginLibrary* owner_ = nullptr;
  std::uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
};

enum class LoadMode {
  // dlopen the file itself: a second load in this process shares the module
  // instance and its stored service table.
  Shared,
  // dlopen a private copy: a fresh module instance that nothing else in the
  // process can reach. On Linux the copy is an in-memory file, and every copy
  // that stays loaded (each plug-in, and a refused library that dlclose
  // cannot unload) holds one descriptor for the rest of the process.
  PrivateCopy,
};

class PluginLibrary {
 public:
  // Loads the library at `path` (made absolute first, so that the dynamic
  // loader never searches its library path for it) and binds the eight entry
  // points. The error text names the file and what is wrong with it.
  static std::expected<std::unique_ptr<PluginLibrary>, std::string> load(const std::filesystem::path& path,
                                                                          LoadMode mode = LoadMode::Shared);

  // Never unloaded: the module instance, and any task it left on the host's
  // runtime, live in the library's code for the rest of the process.
  ~PluginLibrary() = default;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  std::uint8_t inject_services(const ServiceVTable& table) const { return inject_(&table); }
  std::int32_t init(std::span<const std::uint8_t> context) const { return init_(context.data(), context.size()); }
  std::int32_t on_ready(std::span<const std::uint8_t> context) const {
    return on_ready_(context.data(), context.size());
  }
  ModuleBuffer handle(const std::uint8_t* input, std::size_t len) const { return take(handle_(input, len)); }
  ModuleBuffer metadata() const { return take(metadata_()); }
  std::int32_t shutdown() const { return shutdown_(); }
  std::string version() const;

  // Buffers received from handle and metadata, and given back.
  std::uint64_t buffers_received() const noexcept { return received_.load(); }
  std::uint64_t buffers_freed() const noexcept { return freed_.load(); }

 private:
  friend class ModuleBuffer;
  PluginLibrary() = default;
  // Looks each entry point up with the platform's loader; returns the names
  // it could not find, comma-separated (empty when all eight are there).
  template <class Lookup>
  std::string bind_entry_points(Lookup lookup);
  ModuleBuffer take(SdkResponseBuffer buffer) const noexcept;
  void give_back(std::uint8_t* ptr, std::size_t len) const noexcept;

  std::filesystem::path path_;
  void* handle_lib_ = nullptr;
  decltype(&qor_module_inject_services_sdk) inject_ = nullptr;
  decltype(&qor_module_init_sdk) init_ = nullptr;
  decltype(&qor_module_on_ready_sdk) on_ready_ = nullptr;
  decltype(&qor_module_handle_sdk) handle_ = nullptr;
  decltype(&qor_module_metadata_sdk) metadata_ = nullptr;
  decltype(&qor_module_shutdown_sdk) shutdown_ = nullptr;
  decltype(&qor_module_free_buffer_sdk) free_buffer_ = nullptr;
  decltype(&qor_module_sdk_version) version_ = nullptr;
  mutable std::atomic<std::uint64_t> received_{0};
  mutable std::atomic<std::uint64_t> freed_{0};
};

template <class Lookup>
std::string PluginLibrary::bind_entry_points(Lookup lookup) {
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lookup(name));
    if (fn == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  };
  bind(inject_, "qor_module_inject_services_sdk");
  bind(init_, "qor_module_init_sdk");
  bind(on_ready_, "qor_module_on_ready_sdk");
  bind(handle_, "qor_module_handle_sdk");
  bind(metadata_, "qor_module_metadata_sdk");
  bind(shutdown_, "qor_module_shutdown_sdk");
  bind(free_buffer_, "qor_module_free_buffer_sdk");
  bind(version_, "qor_module_sdk_version");
  return missing;
}

}  // namespace qor::host
