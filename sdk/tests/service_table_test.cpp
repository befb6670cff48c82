// Storing the host's service table: once, race-free, and only a sound one.
// Nothing else in this program stores a table, so the order below is the
// process's whole history.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qor/sdk/host_call.hpp"
#include "qor/sdk/runtime.hpp"

using namespace qor::sdk;

namespace {

std::atomic<int> first_calls{0}, second_calls{0};

std::int32_t first_call(void*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                        const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*) {
  ++first_calls;
  return 0;
}
std::int32_t second_call(void*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                         const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*) {
  ++second_calls;
  return 0;
}
void free_nothing(std::uint8_t*, std::size_t) {}
void reserved() {}

ServiceVTable table(std::uint32_t abi, QorCallServiceFn call = &first_call) {
  ServiceVTable t{};
  t.abi_version = abi;
  t.call_service = call;
  t.free_response = &free_nothing;
  t.reserved_callback = &reserved;
  return t;
}

}  // namespace

TEST(ServiceTable, RejectsBadTablesThenStoresOnce) {
  // Before any table: no calls, no runtime.
  auto before = call_service_raw("kvstore", "get", {});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "Service vtable not initialized");
  EXPECT_EQ(get_runtime_handle(), nullptr);

  EXPECT_EQ(store_service_vtable(nullptr), 1);
  for (std::uint32_t abi : {0u, 3u, 0xFFFFFFFFu}) {
    const ServiceVTable t = table(abi);
    EXPECT_EQ(store_service_vtable(&t), 1) << abi;
  }
  ServiceVTable no_call = table(1);
  no_call.call_service = nullptr;
  EXPECT_EQ(store_service_vtable(&no_call), 1);
  ServiceVTable no_free = table(1);
  no_free.free_response = nullptr;
  EXPECT_EQ(store_service_vtable(&no_free), 1);
  ServiceVTable no_reserved = table(1);
  no_reserved.reserved_callback = nullptr;
  EXPECT_EQ(store_service_vtable(&no_reserved), 1);
  EXPECT_EQ(stored_service_vtable(), nullptr);

  {
    // The host may release its own record right after the call.
    auto owned = std::make_unique<ServiceVTable>(table(1));
    EXPECT_EQ(store_service_vtable(owned.get()), 0);
  }
  const ServiceVTable second = table(2, &second_call);
  EXPECT_EQ(store_service_vtable(&second), 1);

  ASSERT_TRUE(call_service_raw("kvstore", "get", {}).has_value());
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(second_calls.load(), 0);
  EXPECT_EQ(get_runtime_handle(), nullptr);  // this host offers no runtime
}

// In a fresh child process: of many threads storing at once, exactly one wins.
TEST(ServiceTableDeathTest, ConcurrentFirstStoresHaveOneWinner) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const ServiceVTable t = table(1);
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
          threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            if (store_service_vtable(&t) == 0) ++winners;
          });
        go = true;
        for (auto& th : threads) th.join();
        std::exit(winners.load() == 1 && stored_service_vtable() != nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
