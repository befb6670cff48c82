/*
 * Loads a plug-in library and runs one module in it for a caller. Host::start loads the library,
 * builds a ServiceHost with a metrics source (the caller's own, or this platform's default),
 * creates the async runtime and hands the plug-in the resulting service table. init, on_ready,
 * shutdown, handle_raw and metadata_json each return a failure without touching the module once
 * the host is closed. mu_ guards closed_, started_, module_id_ and config_. close stops the module
 * if it was started, marks the host closed, releases delayed service calls and then stops the
 * runtime; the destructor calls it too.
 */
#include "qor/host/host.hpp"

#include <stdexcept>

#include "qor/host/proc_metrics.hpp"
#include "qor/sdk/conversions.hpp"
#include "qor/sdk/host_side.hpp"

namespace qor::host {

namespace {

// The registry's view of a module, from the JSON its metadata entry returns.
std::optional<sdk::ModuleInfo> info_from_metadata(std::string_view json) {
  // Without exceptions, malformed text parses to a value that is not an object, so it yields no
  // info. A missing or mistyped field stays at its default, and non-string tags are skipped:
  // {"name":"x","tags":["a",1]} gives name "x" and tags ["a"].
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  sdk::ModuleInfo info;
  if (auto it = doc.find("name"); it != doc.end() && it->is_string()) info.name = it->get<std::string>();
  if (auto it = doc.find("version"); it != doc.end() && it->is_string()) info.version = it->get<std::string>();
  if (auto it = doc.find("tags"); it != doc.end() && it->is_array()) {
    for (const auto& tag : *it) {
      if (tag.is_string()) info.tags.push_back(tag.get<std::string>());
    }
  }
  return info;
}

}  // namespace

std::expected<std::unique_ptr<Host>, std::string> Host::start(const std::filesystem::path& plugin_path,
                                                              HostOptions options) {
  auto plugin = PluginLibrary::load(plugin_path, options.load_mode);
  if (!plugin) return std::unexpected(std::move(plugin.error()));

  std::unique_ptr<Host> host(new Host);
  MetricsSource source = std::move(options.metrics_source);
#if defined(_WIN32) || defined(__APPLE__)
  // Windows and macOS read the process APIs; every other platform reads procfs.
  if (!source) source = [] { return collect_this_process_metrics(); };
#else
  if (!source) source = [proc = ProcMetricsSource()] { return proc.collect(); };
#endif
  host->services_ = std::make_unique<ServiceHost>(std::move(source));
  try {
    host->runtime_ = sdk::Runtime::create(sdk::RuntimeOptions{.worker_threads = options.worker_threads});
  } catch (const std::system_error& e) {
    // A half-built host is dropped here, and its destructor's close finds plugin_ still null, so
    // it calls no module shutdown.
    return std::unexpected(std::string("cannot start the async runtime: ") + e.what());
  }
  host->plugin_ = std::move(*plugin);
  // The table is built only once the runtime exists, because it is given the address of the host's
  // runtime_ member.
  host->table_ = host->services_->vtable(&host->runtime_);
  if (host->plugin_->inject_services(host->table_) != 0) {
    // Only a table stored before can make a valid table fail: another host
    // in this process got to the same library first.
    const std::string shown = host->plugin_->path().string();
    // started_ is still false, so this only releases the services and stops the runtime.
    host->close();
    return std::unexpected("plug-in " + shown +
                           " refused the service table (it already holds one from another host in this process)");
  }
  return host;
}

Host::~Host() { close(); }

bool Host::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::int32_t Host::init(const std::string& module_id, const nlohmann::json& config) {
  if (is_closed()) return 1;
  auto context = sdk::encode_module_context(module_id, config);
  // An encoding failure throws rather than returning a status code.
  if (!context) throw std::invalid_argument("module context: " + context.error().to_string());
  {
    std::lock_guard lock(mu_);
    module_id_ = module_id;
    config_ = config;
    // started_ is set before the module's init runs, so close calls shutdown even if init fails.
    started_ = true;
  }
  // If metadata cannot be read or parsed, the module is simply not registered.
  if (auto meta = metadata_json()) {
    if (auto info = info_from_metadata(*meta)) services_->register_module(module_id, std::move(*info));
  }
  return plugin_->init(*context);
}

std::int32_t Host::on_ready() {
  if (is_closed()) return 1;
  std::string id;
  nlohmann::json config;
  {
    // Copies are taken under the lock so that the context is encoded outside it.
    std::lock_guard lock(mu_);
    id = module_id_;
    config = config_;
    started_ = true;
  }
  auto context = sdk::encode_module_context(id, config);
  if (!context) throw std::invalid_argument("module context: " + context.error().to_string());
  return plugin_->on_ready(*context);
}

std::int32_t Host::shutdown() {
  if (is_closed()) return 1;
  {
    std::lock_guard lock(mu_);
    // Clearing started_ keeps close from calling the module's shutdown a second time.
    started_ = false;
  }
  return plugin_->shutdown();
}

sdk::Result<sdk::Response> Host::handle_raw(const std::uint8_t* input, std::size_t len) {
  if (is_closed()) return sdk::fail(sdk::QorError::internal("the host is closed"));
  // The buffer goes back to the plug-in when `out` leaves scope, after deserialization has read
  // it.
  ModuleBuffer out = plugin_->handle(input, len);
  if (out.is_null()) return sdk::fail(sdk::QorError::internal("the module returned no response"));
  return sdk::deserialize_response(out.bytes());
}

sdk::Result<sdk::Response> Host::handle(const sdk::Message& message, const sdk::RequestContext& context) {
  const auto input = sdk::frame_handle_input(message, context);
  return handle_raw(input.data(), input.size());
}

sdk::Result<sdk::Response> Host::query(std::string topic, std::string_view payload) {
  return handle(sdk::Message(std::move(topic), sdk::Bytes(payload)));
}

std::expected<std::string, std::string> Host::metadata_json() {
  if (is_closed()) return std::unexpected(std::string("the host is closed"));
  ModuleBuffer out = plugin_->metadata();
  if (out.is_null()) return std::unexpected(std::string("the module returned no metadata"));
  // The std::string is built before `out` hands the buffer back.
  return std::string(out.text());
}

void Host::close() {
  bool shut_down_module = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // plugin_ is null when start failed before the library was moved in.
    shut_down_module = started_ && plugin_ != nullptr;
    started_ = false;
  }
  // The module's shutdown runs outside mu_, and closed_ is set only after it returns.
  if (shut_down_module) plugin_->shutdown();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // A delayed service call would keep the runtime from stopping.
  if (services_) services_->release_delays();
  // Cancels what the module left running and waits for its blocking jobs.
  if (runtime_) runtime_->shutdown();
}

}  // namespace qor::host
