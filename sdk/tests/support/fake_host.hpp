#pragma once
// An in-process host for tests: a ServiceVTable whose call_service answers
// scripted replies per service and method, records every request, and counts
// every buffer it hands out and gets back.

#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "qor/sdk/abi.h"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/runtime.hpp"

namespace qor::sdk::testing {

struct RecordedCall {
  std::string service;
  std::string method;
  std::vector<std::uint8_t> request;

  // A reader over the request bytes (standard framing), root as T.
  template <class T>
  typename T::Reader root() {
    words_ = std::make_shared<std::vector<capnp::word>>((request.size() + 7) / 8);
    std::memcpy(words_->data(), request.data(), request.size());
    reader_ = std::make_shared<capnp::FlatArrayMessageReader>(
        kj::ArrayPtr<const capnp::word>(words_->data(), words_->size()));
    return reader_->getRoot<T>();
  }

 private:
  std::shared_ptr<std::vector<capnp::word>> words_;
  std::shared_ptr<capnp::FlatArrayMessageReader> reader_;
};

struct FakeReply {
  std::int32_t code = 0;
  std::optional<std::vector<std::uint8_t>> buffer;  // none: the host returns no buffer
  std::chrono::milliseconds delay{0};               // how long the call blocks first
  bool zero_length_pointer = false;                 // return a non-null pointer with size 0

  static FakeReply ok(std::vector<std::uint8_t> bytes) { return {0, std::move(bytes), {}, false}; }
  static FakeReply empty() { return {}; }
  static FakeReply error(std::int32_t code, std::optional<std::string> text = std::nullopt);
};

using FakeHandler = std::function<FakeReply(const RecordedCall&)>;

class FakeHost {
 public:
  // The process-wide fake, its table stored on first use. `runtime` goes into
  // the table's runtime slot; it can be set only before the first install.
  static FakeHost& install(RuntimeHandle runtime = nullptr);

  // Forgets scripts and recorded calls (not the buffer counters).
  void reset();
  void on(std::string service, std::string method, FakeHandler handler);
  void reply(std::string service, std::string method, FakeReply reply);

  std::vector<RecordedCall> calls() const;
  std::size_t call_count() const;
  std::size_t buffers_handed_out() const;
  std::size_t buffers_freed() const;
  // Buffers handed out and not yet given back.
  std::size_t outstanding_buffers() const;
  // Frees of a pointer or length the fake never handed out.
  std::size_t bad_frees() const;

  const ServiceVTable& table() const { return table_; }

 private:
  FakeHost() = default;
  static std::int32_t call_service(void* host, const std::uint8_t* service, std::size_t service_len,
                                   const std::uint8_t* method, std::size_t method_len, const std::uint8_t* request,
                                   std::size_t request_len, std::uint8_t** response, std::size_t* response_len);
  static void free_response(std::uint8_t* ptr, std::size_t len);
  static void reserved();

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, FakeHandler> handlers_;
  std::vector<RecordedCall> calls_;
  std::map<const std::uint8_t*, std::size_t> live_buffers_;
  std::size_t handed_out_ = 0;
  std::size_t freed_ = 0;
  std::size_t bad_frees_ = 0;
  RuntimeHandle runtime_;
  ServiceVTable table_{};
};

// The message in the standard framing, as a host reply would carry it.
std::vector<std::uint8_t> to_bytes(capnp::MessageBuilder& message);

// Waits until no buffer is outstanding (a reply abandoned by its awaiting task
// is released a little later), up to the limit.
bool wait_for_no_outstanding(const FakeHost& host, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qor::sdk::testing
