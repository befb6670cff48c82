// The console control handler driven directly: closing the console cannot be
// done under wine, so the handler is called as Windows would call it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "console_control_windows.hpp"

using namespace std::chrono_literals;
using qor::host::on_console_control;

namespace {

struct Event {
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { ::CloseHandle(handle); }
  bool is_set() const { return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
};

std::future<BOOL> handle_async(DWORD type, const Event& stop, const Event& done, std::chrono::milliseconds grace) {
  return std::async(std::launch::async,
                    [=, &stop, &done] { return on_console_control(type, stop.handle, done.handle, grace); });
}

}  // namespace

// Windows ends the process when the handler of a close returns, so it holds
// the process until the run has shut the plug-in down.
TEST(ConsoleControl, CloseStopsTheRunAndWaitsUntilItIsDone) {
  Event stop, done;
  auto handled = handle_async(CTRL_CLOSE_EVENT, stop, done, 1h);
  ASSERT_EQ(::WaitForSingleObject(stop.handle, 60'000), WAIT_OBJECT_0);
  EXPECT_EQ(handled.wait_for(100ms), std::future_status::timeout) << "returned before the run was done";
  ::SetEvent(done.handle);
  ASSERT_EQ(handled.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(handled.get(), TRUE);
}

TEST(ConsoleControl, CloseWaitsNoLongerThanItsGrace) {
  Event stop, done;
  EXPECT_EQ(on_console_control(CTRL_CLOSE_EVENT, stop.handle, done.handle, 0ms), TRUE);
  EXPECT_TRUE(stop.is_set());
  EXPECT_FALSE(done.is_set());
}

// Ctrl-C and Ctrl-Break only ask the run to stop; other events go on to the
// next handler.
TEST(ConsoleControl, OtherEventsDoNotWait) {
  const struct {
    DWORD type;
    BOOL handled;
  } cases[] = {{CTRL_C_EVENT, TRUE}, {CTRL_BREAK_EVENT, TRUE}, {CTRL_LOGOFF_EVENT, FALSE}, {CTRL_SHUTDOWN_EVENT, FALSE}};
  for (const auto& c : cases) {
    Event stop, done;
    auto handled = handle_async(c.type, stop, done, 1h);
    ASSERT_EQ(handled.wait_for(60s), std::future_status::ready) << c.type;
    EXPECT_EQ(handled.get(), c.handled) << c.type;
    EXPECT_EQ(stop.is_set(), c.handled == TRUE) << c.type;
  }
}
