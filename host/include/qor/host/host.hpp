#pragma once
// The reference host: one plug-in, one async runtime shared with it, and the
// in-memory services behind the service table. It drives the plug-in through
// the lifecycle the host contract fixes: inject the table, init, on ready,
// any number of requests, shutdown.
//
// Lifecycle calls and requests block the calling thread; they must not be
// made from a worker thread of the host's runtime.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/host/plugin.hpp"
#include "qor/host/service_host.hpp"
#include "qor/sdk/context.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/runtime.hpp"

namespace qor::host {

struct HostOptions {
  std::size_t worker_threads = 2;
  LoadMode load_mode = LoadMode::Shared;
  // What "sys.metrics" answers; empty: this process's figures from /proc.
  MetricsSource metrics_source;
};

class Host {
 public:
  // Loads the plug-in, starts the runtime and injects the service table.
  static std::expected<std::unique_ptr<Host>, std::string> start(const std::filesystem::path& plugin,
                                                                  HostOptions options = {});
  // close()
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ServiceHost& services() noexcept { return *services_; }
  const PluginLibrary& plugin() const noexcept { return *plugin_; }
  const sdk::RuntimeHandle& runtime() const noexcept { return runtime_; }

  // The module's return codes: 0 success, 1 error, 2 it panicked (the module
  // writes why to standard error). `config` must be a JSON object. init also
  // enters the module in the registry under `module_id`.
  std::int32_t init(const std::string& module_id, const nlohmann::json& config = nlohmann::json::object());
  // With the module id and configuration of the last init.
  std::int32_t on_ready();
  std::int32_t shutdown();

  // One request; the response buffer is decoded and given back before this
  // returns. A failure here is the host's (no or undecodable response); the
  // module's own errors come back as Response::Error.
  sdk::Result<sdk::Response> handle(const sdk::Message& message,
                                    const sdk::RequestContext& context = sdk::RequestContext("qor-host"));
  // The same with input bytes as they are, framed or not.
  sdk::Result<sdk::Response> handle_raw(const std::uint8_t* input, std::size_t len);
  // A new message on `topic` carrying `payload`.
  sdk::Result<sdk::Response> query(std::string topic, std::string_view payload = {});

  std::expected<std::string, std::string> metadata_json();

  // Shuts the module down if it was started and not shut down since, lets
  // every delayed service call go, and stops the runtime: afterwards no code
  // of the module runs any more and the host refuses further calls.
  // Idempotent.
  void close();
  bool is_closed() const;

 private:
  Host() = default;

  // Declared in the order they must be torn down in reverse: the runtime
  // (whose blocking jobs call the services) goes before the services.
  std::unique_ptr<ServiceHost> services_;
  sdk::RuntimeHandle runtime_;  // its address is the table's runtime_handle
  std::unique_ptr<PluginLibrary> plugin_;
  ServiceVTable table_{};

  mutable std::mutex mu_;
  std::string module_id_;
  nlohmann::json config_ = nlohmann::json::object();
  bool started_ = false;  // init or on_ready called since the last shutdown
  bool closed_ = false;
};

}  // namespace qor::host
