// The own move-only callable, which stands in for std::move_only_function
// where the standard library lacks it (libc++): tested here directly, since
// the builds that run the tests use the standard type.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "qor/sdk/move_only_function.hpp"

using qor::sdk::OwnMoveOnlyFunction;

namespace {

int twice(int x) { return 2 * x; }

}  // namespace

TEST(OwnMoveOnlyFunction, EmptyStatesAndTheCallOfAnEmptyOne) {
  int (*no_function)(int) = nullptr;
  OwnMoveOnlyFunction<int(int)> cases[] = {{}, nullptr, no_function};
  for (auto& f : cases) {
    EXPECT_FALSE(f);
    EXPECT_THROW(f(1), std::bad_function_call);
  }
  OwnMoveOnlyFunction<int(int)> f = twice;
  ASSERT_TRUE(f);
  EXPECT_EQ(f(21), 42);
  f = nullptr;
  EXPECT_FALSE(f);
}

// What the runtime keeps in one: a lambda that owns a move-only value, called
// with arguments forwarded as they were given, and a result converted to R.
TEST(OwnMoveOnlyFunction, HoldsMoveOnlyCallablesAndForwardsArguments) {
  OwnMoveOnlyFunction<std::string(std::unique_ptr<int>, const std::string&)> f =
      [owned = std::make_unique<int>(7)](std::unique_ptr<int> arg, const std::string& s) {
        return s + std::to_string(*owned + *arg);
      };
  EXPECT_EQ(f(std::make_unique<int>(1), "sum "), "sum 8");

  OwnMoveOnlyFunction<long()> widened = [] { return 5; };
  EXPECT_EQ(widened(), 5L);

  int calls = 0;
  OwnMoveOnlyFunction<void()> counting = [&calls]() mutable { ++calls; };
  counting();
  counting();
  EXPECT_EQ(calls, 2);
}

// A move takes the callable along and leaves the source empty; assigning
// over a callable destroys the one it held.
TEST(OwnMoveOnlyFunction, MovesLeaveTheSourceEmptyAndReleaseWhatWasHeld) {
  auto first_state = std::make_shared<int>(1);
  auto second_state = std::make_shared<int>(2);
  OwnMoveOnlyFunction<int()> a = [s = first_state] { return *s; };
  OwnMoveOnlyFunction<int()> b = [s = second_state] { return *s; };
  EXPECT_EQ(first_state.use_count(), 2);

  OwnMoveOnlyFunction<int()> moved(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved(), 1);
  EXPECT_EQ(first_state.use_count(), 2);

  moved = std::move(b);
  EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved(), 2);
  EXPECT_EQ(first_state.use_count(), 1);
  EXPECT_EQ(second_state.use_count(), 2);

  moved = nullptr;
  EXPECT_EQ(second_state.use_count(), 1);
}
