#pragma once
// Inside the service host: the stores behind each service, the dispatch table
// by (service, method), and the helpers every handler uses to read a request
// record and write a reply record.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "qor/host/service_host.hpp"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/utf8.hpp"

namespace qor::host {

using Bytes = std::vector<std::uint8_t>;

// A handler's answer: the reply bytes (empty for "no buffer"), or the text of
// a refusal.
using Outcome = std::expected<Bytes, std::string>;

// Thrown by the request readers for a text that is not UTF-8; the dispatcher
// turns it into a BadRequest answer.
struct BadRequest {
  std::string text;
};

struct KvNotification {
  std::string key;
  std::uint8_t operation = 0;  // 0 put, 1 delete
  Bytes value;
};

struct KvWatch {
  std::string prefix;
  std::vector<KvNotification> pending;
};

struct BufferCounters {
  std::atomic<std::uint64_t> handed_out{0};
  std::atomic<std::uint64_t> freed{0};
  std::atomic<std::uint64_t> length_mismatches{0};
};

struct ServiceHost::State {
  explicit State(MetricsSource source) : metrics_source(std::move(source)) {}

  // Each service keeps its data under its own lock; none is held while
  // another service's lock is taken.
  mutable std::mutex local_mu;
  std::map<std::string, Bytes, std::less<>> local;

  mutable std::mutex kv_mu;
  std::map<std::string, Bytes, std::less<>> kv;
  std::map<std::string, KvWatch, std::less<>> kv_watches;
  std::uint64_t next_watch = 1;

  mutable std::mutex blob_mu;
  std::map<std::string, Bytes, std::less<>> blobs;

  mutable std::mutex asset_mu;
  std::map<std::string, Bytes, std::less<>> assets;

  mutable std::mutex bus_mu;
  std::vector<Endpoint> endpoints;
  std::vector<SentMessage> sent;
  std::vector<PublishedEvent> events;
  std::map<std::string, std::string, std::less<>> subscriptions;  // id -> pattern
  std::uint64_t next_subscription = 1;
  MetricsSource metrics_source;

  mutable std::mutex registry_mu;
  std::map<std::string, sdk::ModuleInfo, std::less<>> modules;  // by module id

  // Calls per "service.method", faults, and the buffer counters.
  struct MethodStats {
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
  };
  struct Fault {
    std::optional<std::string> fail_text;
    std::chrono::milliseconds delay{0};
  };
  mutable std::mutex calls_mu;
  std::condition_variable delay_cv;
  bool delays_released = false;
  std::map<std::string, MethodStats, std::less<>> method_stats;
  std::map<std::string, Fault, std::less<>> faults;

  std::shared_ptr<BufferCounters> buffers = std::make_shared<BufferCounters>();
};

using State = ServiceHost::State;
using Handler = Outcome (*)(State&, capnp::MessageReader&);
// service -> method -> handler
using HandlerTable = std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>>;

void add_storage_handlers(HandlerTable& table);  // localstore, kvstore, blobstore, assets
void add_bus_handlers(HandlerTable& table);      // messagebus, eventbus
void add_registry_handlers(HandlerTable& table); // registry

// ---- reading requests ----

// A copy of a request text; `field` names it when it is not UTF-8.
inline std::string text_of(capnp::Text::Reader text, std::string_view field) {
  const std::string_view bytes(text.begin(), text.size());
  if (auto err = sdk::check_utf8(bytes)) {
    throw BadRequest{"Invalid UTF-8 in " + std::string(field) + ": " + err->description()};
  }
  return std::string(bytes);
}

inline Bytes bytes_of(capnp::Data::Reader data) { return Bytes(data.begin(), data.end()); }

inline std::vector<std::string> texts_of(capnp::List<capnp::Text>::Reader list, std::string_view field) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto text : list) out.push_back(text_of(text, field));
  return out;
}

// ---- writing replies ----

template <class Record, class Fill>
Bytes encode(Fill fill) {
  capnp::MallocMessageBuilder message(1024);
  fill(message.initRoot<Record>());
  return sdk::capnp_serialize(message);
}

// An answer of the reply record with nothing set.
template <class Record>
Bytes encode_empty() {
  return encode<Record>([](typename Record::Builder) {});
}

inline capnp::Data::Reader data_of(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

inline void set_texts(capnp::List<capnp::Text>::Builder list, const std::vector<std::string>& texts) {
  for (capnp::uint i = 0; i < list.size(); ++i) list.set(i, texts[i]);
}

// The keys of `map` that begin with `prefix`, in key order.
template <class Map, class Each>
void for_prefix(Map& map, std::string_view prefix, Each each) {
  for (auto it = map.lower_bound(prefix); it != map.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    each(*it);
  }
}

}  // namespace qor::host
