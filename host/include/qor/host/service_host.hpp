#pragma once
// The host's side of the service table: the seven services a module reaches
// through call_service, kept in memory, plus the plain C functions that go
// into the ServiceVTable.
//
// Every request is one unpacked Cap'n Proto message of the record the SDK's
// client sends; every answer is the matching reply record (or JSON for the
// registry's "find_by_tag" and "get_module"). A call that cannot be answered
// gets a non-zero status and a UTF-8 text saying why.
//
// All public functions are safe to call from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/sdk/abi.h"
#include "qor/sdk/module_info.hpp"

namespace qor::sdk {
class Runtime;
using RuntimeHandle = std::shared_ptr<Runtime>;
}  // namespace qor::sdk

namespace qor::host {

// What call_service returns. Everything but Ok comes with an error text.
enum class CallStatus : std::int32_t {
  Ok = 0,
  UnknownService = 1,
  UnknownMethod = 2,
  BadRequest = 3,   // the request is not the record the method takes
  Refused = 4,      // the service understood the request and said no
  HostFault = 5,    // something broke inside the host
};

struct CallResult {
  CallStatus status = CallStatus::Ok;
  std::vector<std::uint8_t> reply;  // Ok: the reply (empty: no buffer); otherwise the error text
};

// Produces the node's metrics text for "sys.metrics", or says why it cannot.
using MetricsSource = std::function<std::expected<std::string, std::string>()>;

// A scrape endpoint a module registered on "sys.endpoints.register".
struct Endpoint {
  std::string topic_pattern;
  std::string required_capability;
  std::string description;
};

// A message put on the bus with "send".
struct SentMessage {
  std::string target;
  std::string topic;
  std::vector<std::uint8_t> payload;
  std::uint8_t priority = 0;
  std::uint64_t ttl_ms = 0;
};

struct PublishedEvent {
  std::string topic;
  std::vector<std::uint8_t> payload;
  std::string correlation_id;
};

// Reply buffers this host handed out through call_service and got back
// through free_response.
struct BufferStats {
  std::uint64_t handed_out = 0;
  std::uint64_t freed = 0;
  std::uint64_t length_mismatches = 0;  // given back with another length than handed out
  std::uint64_t outstanding() const noexcept { return handed_out - freed; }
};

class ServiceHost {
 public:
  explicit ServiceHost(MetricsSource metrics_source);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // The table for qor_module_inject_services_sdk. `runtime` must stay valid
  // for as long as the module may read it (and so must this object).
  ServiceVTable vtable(const sdk::RuntimeHandle* runtime);

  // Answers one call: what the table's call_service does, without the C
  // buffer handling.
  CallResult call(std::string_view service, std::string_view method, std::span<const std::uint8_t> request);

  BufferStats buffer_stats() const;
  // Buffers given back to free_response that no host had handed out.
  static std::uint64_t stray_frees();

  // ---- looking into and preparing the stores ----
  void local_put(std::string key, std::vector<std::uint8_t> value);
  std::optional<std::vector<std::uint8_t>> local_get(std::string_view key) const;
  std::vector<std::string> local_keys(std::string_view prefix) const;
  std::optional<std::vector<std::uint8_t>> kv_get(std::string_view key) const;
  void put_asset(std::string path, std::vector<std::uint8_t> data);
  void register_module(std::string id, sdk::ModuleInfo info);

  std::vector<Endpoint> endpoints() const;
  std::vector<SentMessage> sent_messages() const;
  std::vector<PublishedEvent> published_events() const;
  void set_metrics_source(MetricsSource source);

  // Calls that reached a known method, and those of them still running.
  std::uint64_t call_count(std::string_view service, std::string_view method) const;
  std::uint64_t calls_in_flight(std::string_view service, std::string_view method) const;

  // ---- faults, for exercising a module's error roads ----
  // Every later call of the method is refused with `text`.
  void fail_method(std::string service, std::string method, std::string text);
  // Every later call of the method waits `delay` before it is answered, or
  // until release_delays().
  void delay_method(std::string service, std::string method, std::chrono::milliseconds delay);
  void clear_faults();
  // Ends every wait of delay_method at once, now and later.
  void release_delays();

  struct State;

 private:
  // The table's call_service; host_context is the ServiceHost.
  static std::int32_t call_service_entry(void* host_context, const std::uint8_t* service, std::size_t service_len,
                                         const std::uint8_t* method, std::size_t method_len,
                                         const std::uint8_t* request, std::size_t request_len,
                                         std::uint8_t** response, std::size_t* response_len) noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace qor::host
