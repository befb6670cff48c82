#pragma once
// What the client tests share: one runtime for the whole test program with the
// fake host's table stored once, and replies built as a host would build them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include "qor/sdk/error.hpp"
#include "qor/sdk/runtime.hpp"
#include "support/fake_host.hpp"

namespace qor::sdk::testing {

inline RuntimeHandle& client_runtime() {
  static RuntimeHandle runtime;
  return runtime;
}

class ClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    client_runtime() = Runtime::create(std::size_t{2});
    FakeHost::install(client_runtime());
  }
  void TearDown() override { client_runtime()->shutdown(); }
};

[[maybe_unused]] inline auto* const k_client_environment = ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

// An operation's outcome: its value shown as text, or its error.
using Outcome = Result<std::string>;
inline std::string describe(const Outcome& o) { return o ? *o : "error: " + o.error().to_string(); }

// What every client test shares: a fresh fake host per test, a check that
// every reply buffer went back exactly once, and one scripted call.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { host.reset(); }
  void TearDown() override {
    EXPECT_EQ(host.outstanding_buffers(), 0u);
    EXPECT_EQ(host.bad_frees(), 0u);
  }

  // Scripts `reply` for service.method, runs `call`, and checks that exactly
  // that one call reached the host.
  Outcome run_scripted(std::string_view service, std::string_view method, FakeReply reply,
                       const std::function<Outcome()>& call) {
    host.reset();
    host.reply(std::string(service), std::string(method), std::move(reply));
    Outcome out = call();
    const auto calls = host.calls();
    EXPECT_EQ(calls.size(), 1u) << service << "." << method;
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].service, service);
      EXPECT_EQ(calls[0].method, method);
    }
    return out;
  }

  FakeHost& host = FakeHost::install();
};

template <class Root, class Fill>
std::vector<std::uint8_t> reply(Fill fill) {
  capnp::MallocMessageBuilder message;
  fill(message.initRoot<Root>());
  return to_bytes(message);
}

// A root struct of the given sizes, for replies shorter than the record or
// with a pointer of the wrong kind in a field's place.
template <class Fill>
std::vector<std::uint8_t> any_struct(std::uint16_t data_words, std::uint16_t pointers, Fill fill) {
  capnp::MallocMessageBuilder message;
  fill(message.initRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers));
  return to_bytes(message);
}
inline std::vector<std::uint8_t> empty_struct() {
  return any_struct(0, 0, [](capnp::AnyStruct::Builder) {});
}

// Raw bytes into a text field: the bytes need not be UTF-8.
inline void set_bytes(capnp::Text::Builder field, std::string_view bytes) {
  std::ranges::copy(bytes, field.begin());
}
inline void put_text(capnp::AnyPointer::Builder ptr, std::string_view bytes) {
  set_bytes(ptr.initAs<capnp::Text>(static_cast<capnp::uint>(bytes.size())), bytes);
}
inline void put_data(capnp::AnyPointer::Builder ptr, std::string_view bytes) {
  auto data = ptr.initAs<capnp::Data>(static_cast<capnp::uint>(bytes.size()));
  std::memcpy(data.begin(), bytes.data(), bytes.size());
}
inline void put_texts(capnp::AnyPointer::Builder ptr, const std::vector<std::string_view>& texts) {
  auto list = ptr.initAs<capnp::List<capnp::Text>>(static_cast<capnp::uint>(texts.size()));
  for (capnp::uint i = 0; i < list.size(); ++i) {
    set_bytes(list.init(i, static_cast<capnp::uint>(texts[i].size())), texts[i]);
  }
}

// A struct where a text or list is expected: unreadable as either.
inline void put_wrong_kind(capnp::AnyPointer::Builder ptr) { ptr.initAsAnyStruct(1, 0); }

}  // namespace qor::sdk::testing
