// The async runtime layer: tasks and their handles, blocking jobs, block_on,
// the current runtime, the watched value, the interval grid, the race, and
// what dropping a runtime does to the tasks still on it.
//
// Coroutines here are free functions taking their state by value: a lambda
// coroutine's captures would die with the lambda. Jobs are named before they
// are awaited: g++ 12 destroys a lambda (or any aggregate) temporary twice
// when the co_await around it throws, as a cancelled one does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qor/sdk/runtime.hpp"

using namespace qor::sdk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Counter = std::shared_ptr<std::atomic<int>>;

namespace {

Counter counter() { return std::make_shared<std::atomic<int>>(0); }

// Counts its own destruction: shows that a coroutine frame was unwound.
struct Probe {
  Counter destroyed;
  explicit Probe(Counter c) : destroyed(std::move(c)) {}
  Probe(Probe&& other) noexcept : destroyed(std::move(other.destroyed)) {}
  ~Probe() {
    if (destroyed) ++*destroyed;
  }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

asio::awaitable<int> value_after(int value, Clock::duration delay) {
  co_await sleep_for(delay);
  co_return value;
}

asio::awaitable<int> ready_value(int value) { co_return value; }

asio::awaitable<void> sleep_with_probe(Counter destroyed, Clock::duration how_long) {
  Probe probe(std::move(destroyed));
  co_await sleep_for(how_long);
}

struct CustomError {
  int code;
};

}  // namespace

// ---------------------------------------------------------------------------
// Tasks

namespace {

asio::awaitable<bool> runs_on_its_runtime(const Runtime* expected) {
  co_await sleep_for(1ms);
  co_return Runtime::current().get() == expected && expected->is_worker_thread() &&
      expected->owns_current_thread();
}

asio::awaitable<int> throw_runtime_error() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}
asio::awaitable<int> throw_string() {
  co_await sleep_for(1ms);
  throw std::string("text payload");
}
asio::awaitable<int> throw_int() {
  co_await sleep_for(1ms);
  throw 7;
}

}  // namespace

TEST(RuntimeTask, SpawnRunsOnTheRuntimeAndJoinYieldsTheValue) {
  auto rt = Runtime::create(2);
  auto on_runtime = rt->spawn(runs_on_its_runtime(rt.get()));
  auto value = rt->spawn(value_after(42, 5ms));

  auto joined = value.join_for(10s);
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ(**joined, 42);
  EXPECT_TRUE(value.is_finished());
  EXPECT_THROW(value.join(), std::logic_error);  // the outcome is handed out once

  auto placed = on_runtime.join();
  ASSERT_TRUE(placed.has_value());
  EXPECT_TRUE(*placed);
}

TEST(RuntimeTask, AnExceptionEndsTheTaskAsAPanicWithItsText) {
  struct Case {
    const char* name;
    asio::awaitable<int> (*body)();
    const char* message;
  };
  const Case cases[] = {
      {"std::exception", &throw_runtime_error, "task panicked: boom"},
      {"std::string", &throw_string, "task panicked: text payload"},
      {"other payload", &throw_int, "task panicked: unknown"},
  };
  auto rt = Runtime::create(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = rt->spawn(c.body()).join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_panic());
    EXPECT_EQ(outcome.error().message(), c.message);
  }
}

TEST(RuntimeTask, JoinForGivesUpOnARunningTaskWhichCanStillBeJoinedLater) {
  auto rt = Runtime::create(2);
  auto slow = rt->spawn(value_after(1, 10s));
  EXPECT_FALSE(slow.join_for(20ms).has_value());
  EXPECT_FALSE(slow.is_finished());

  // The same from inside a task, without blocking a worker.
  auto waiter_result = rt->block_on([](TaskHandle<int> h) -> asio::awaitable<bool> {
    auto r = co_await h.async_join_for(20ms);
    co_return r.has_value();
  }(slow));
  EXPECT_FALSE(waiter_result);

  slow.abort();
  auto outcome = slow.join_for(10s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().is_cancelled());
}

TEST(RuntimeTask, AsyncJoinYieldsTheOutcomeOfAFinishedTask) {
  auto rt = Runtime::create(2);
  auto quick = rt->spawn(value_after(9, 5ms));
  auto joined = rt->block_on([](TaskHandle<int> h) -> asio::awaitable<int> {
    auto r = co_await h.async_join_for(10s);
    co_return r && *r ? **r : -1;
  }(quick));
  EXPECT_EQ(joined, 9);
}

namespace {

struct Tracked {
  Counter destroyed;
  explicit Tracked(Counter c) : destroyed(std::move(c)) {}
  Tracked(Tracked&& other) noexcept : destroyed(std::move(other.destroyed)) {}
  ~Tracked() {
    if (destroyed) ++*destroyed;
  }
};

struct BlockingProbe {
  Clock::duration hold = 3s;  // how long the blocking call takes
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  Counter results_destroyed = counter();
  Counter frame_destroyed = counter();
};

asio::awaitable<void> await_long_blocking_call(std::shared_ptr<BlockingProbe> p) {
  Probe probe(p->frame_destroyed);
  auto job = [p] {
    p->started = true;
    std::this_thread::sleep_for(p->hold);
    p->done = true;
    return std::make_unique<Tracked>(p->results_destroyed);
  };
  auto result = co_await spawn_blocking(std::move(job));
  ADD_FAILURE() << "the aborted task went on after its blocking call";
}

}  // namespace

TEST(RuntimeTask, AbortingATaskInALongBlockingCallEndsItAtOnceAndTheCallFinishesAlone) {
  auto rt = Runtime::create(2);
  auto p = std::make_shared<BlockingProbe>();
  auto task = rt->spawn(await_long_blocking_call(p));
  ASSERT_TRUE(eventually([&] { return p->started.load(); }));

  const auto aborted_at = Clock::now();
  task.abort();
  auto outcome = task.join_for(2s);
  ASSERT_TRUE(outcome.has_value()) << "abort did not end the task";
  EXPECT_LT(Clock::now() - aborted_at, 2s);
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().is_cancelled());
  EXPECT_EQ(*p->frame_destroyed, 1);
  EXPECT_FALSE(p->done) << "the join waited for the blocking call";

  task.abort();  // finished: nothing happens
  EXPECT_TRUE(task.is_finished());

  // The call itself runs to its end; its result is dropped, not leaked.
  ASSERT_TRUE(eventually([&] { return *p->results_destroyed == 1; }));
  EXPECT_TRUE(p->done);
}

// ---------------------------------------------------------------------------
// block_on and the current runtime

namespace {

asio::awaitable<void> fail_with_custom_error() {
  co_await sleep_for(1ms);
  throw CustomError{17};
}

asio::awaitable<std::string> block_on_from_a_worker(Runtime* rt) {
  co_await sleep_for(1ms);
  try {
    rt->block_on(ready_value(1));
  } catch (const std::logic_error& e) {
    co_return e.what();
  }
  co_return "not refused";
}

}  // namespace

TEST(RuntimeBlockOn, ReturnsTheValueAndRethrowsTheException) {
  auto rt = Runtime::create(2);
  EXPECT_EQ(rt->block_on(value_after(5, 2ms)), 5);
  rt->block_on(sleep_for(1ms));  // void works too
  try {
    rt->block_on(fail_with_custom_error());
    FAIL() << "no exception";
  } catch (const CustomError& e) {
    EXPECT_EQ(e.code, 17);
  }
}

TEST(RuntimeBlockOn, RefusesOnAWorkerButNotOnABlockingPoolThread) {
  auto rt = Runtime::create(2);
  const std::string refusal = rt->block_on(block_on_from_a_worker(rt.get()));
  EXPECT_NE(refusal.find("worker thread"), std::string::npos) << refusal;

  auto from_pool = rt->block_on(
      []() -> asio::awaitable<std::expected<int, JoinError>> {
        // Blocking-pool threads are not workers: blocking there is fine.
        auto job = [] { return Runtime::current()->block_on(value_after(8, 1ms)); };
        co_return co_await spawn_blocking(job);
      }());
  ASSERT_TRUE(from_pool.has_value());
  EXPECT_EQ(*from_pool, 8);
}

TEST(RuntimeCurrent, SetOnWorkersPoolThreadsAndUnderAnEnterGuard) {
  auto rt = Runtime::create(1);
  auto other = Runtime::create(1);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_THROW(spawn(ready_value(1)), std::logic_error);
  EXPECT_THROW((void)spawn_blocking([] { return 1; }), std::logic_error);
  {
    EnterGuard outer(rt);
    EXPECT_EQ(Runtime::current(), rt);
    {
      auto inner = other->enter();
      EXPECT_EQ(Runtime::current(), other);
    }
    EXPECT_EQ(Runtime::current(), rt);
    // The free spawn goes to the current runtime.
    EXPECT_TRUE(spawn(runs_on_its_runtime(rt.get())).join().value());
  }
  EXPECT_EQ(Runtime::current(), nullptr);

  auto seen = rt->block_on([]() -> asio::awaitable<std::expected<bool, JoinError>> {
    auto here = Runtime::current();
    auto job = [here] {
      return Runtime::current() == here && !here->is_worker_thread() && here->owns_current_thread();
    };
    co_return co_await spawn_blocking(std::move(job));
  }());
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(*seen);
  // Ownership goes by thread, whatever the current runtime says.
  EXPECT_FALSE(rt->owns_current_thread());
  auto entered = rt->enter();
  EXPECT_FALSE(rt->owns_current_thread());
  EXPECT_FALSE(other->owns_current_thread());
}

// ---------------------------------------------------------------------------
// Blocking jobs

namespace {

struct Concurrency {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> on_worker{0};
  std::atomic<int> wrong_runtime{0};
};

asio::awaitable<long> submit_and_sum(std::shared_ptr<Concurrency> c, int base, int jobs) {
  auto here = Runtime::current();
  // Submitted before any is awaited: all are in flight together.
  std::vector<asio::awaitable<std::expected<int, JoinError>>> pending;
  for (int i = 0; i < jobs; ++i) {
    pending.push_back(spawn_blocking([c, here, value = base + i] {
      const int now = ++c->running;
      int peak = c->peak.load();
      while (now > peak && !c->peak.compare_exchange_weak(peak, now)) {
      }
      if (here->is_worker_thread()) ++c->on_worker;
      if (Runtime::current() != here) ++c->wrong_runtime;
      std::this_thread::sleep_for(5ms);
      --c->running;
      return value;
    }));
  }
  long sum = 0;
  for (auto& job : pending) {
    auto r = co_await std::move(job);
    if (!r) throw std::runtime_error(r.error().message());
    sum += *r;
  }
  co_return sum;
}

}  // namespace

TEST(RuntimeSpawnBlocking, ManyJobsFromSeveralTasksRunOffTheWorkersAndAllComplete) {
  auto rt = Runtime::create(2);
  auto c = std::make_shared<Concurrency>();
  constexpr int k_tasks = 4;
  constexpr int k_jobs = 16;
  std::vector<TaskHandle<long>> tasks;
  for (int t = 0; t < k_tasks; ++t) tasks.push_back(rt->spawn(submit_and_sum(c, t * 100, k_jobs)));
  for (int t = 0; t < k_tasks; ++t) {
    auto r = tasks[t].join_for(30s);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().message();
    EXPECT_EQ(**r, t * 100L * k_jobs + k_jobs * (k_jobs - 1) / 2);
  }
  EXPECT_GT(c->peak.load(), 1);
  EXPECT_EQ(c->on_worker.load(), 0);
  EXPECT_EQ(c->wrong_runtime.load(), 0);
}

TEST(RuntimeSpawnBlocking, AThrowingJobYieldsAPanicJoinError) {
  auto rt = Runtime::create(1);
  auto failed = rt->block_on([]() -> asio::awaitable<std::expected<int, JoinError>> {
    auto job = []() -> int { throw std::runtime_error("disk on fire"); };
    co_return co_await spawn_blocking(job);
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_panic());
  EXPECT_EQ(failed.error().message(), "task panicked: disk on fire");
  EXPECT_THROW(failed.error().rethrow(), std::runtime_error);

  auto done = rt->block_on([]() -> asio::awaitable<std::expected<void, JoinError>> {
    auto job = [] {};
    co_return co_await spawn_blocking(job);
  }());
  EXPECT_TRUE(done.has_value());
}

// ---------------------------------------------------------------------------
// Interval

namespace {

struct TickLog {
  Clock::time_point start;
  Clock::time_point work_done;
  std::vector<Clock::time_point> deadlines;
  std::vector<Clock::time_point> returned_at;
};

asio::awaitable<TickLog> tick_through_slow_work(Clock::duration period, Clock::duration work, int ticks) {
  TickLog log;
  log.start = Clock::now();
  Interval interval(period, log.start);
  for (int i = 0; i < ticks; ++i) {
    log.deadlines.push_back(co_await interval.tick());
    log.returned_at.push_back(Clock::now());
    if (i == 1) {
      co_await sleep_for(work);  // one slow round
      log.work_done = Clock::now();
    }
  }
  co_return log;
}

}  // namespace

TEST(RuntimeInterval, KeepsAFixedGridAndDeliversMissedTicksInABurst) {
  constexpr auto period = 40ms;
  constexpr auto work = 220ms;  // 5.5 periods: ticks 2..6 fall due meanwhile
  auto rt = Runtime::create(2);
  const TickLog log = rt->block_on(tick_through_slow_work(period, work, 9));

  ASSERT_EQ(log.deadlines.size(), 9u);
  for (std::size_t k = 0; k < log.deadlines.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(log.deadlines[k], log.start + k * period);  // never dropped, never shifted
    EXPECT_GE(log.returned_at[k], log.deadlines[k]);      // never early
  }
  // The first tick is due at creation.
  EXPECT_EQ(log.deadlines[0], log.start);

  // Every tick that fell due during the work came at once, not a period apart.
  std::size_t overdue = 0;
  for (std::size_t k = 2; k < log.deadlines.size(); ++k) {
    if (log.deadlines[k] < log.work_done) {
      ++overdue;
      EXPECT_LT(log.returned_at[k] - log.work_done, 5 * period) << "tick " << k;
    }
  }
  EXPECT_GE(overdue, 5u);
}

TEST(RuntimeInterval, RejectsAPeriodThatIsNotPositive) {
  EXPECT_THROW(Interval(0ms), std::invalid_argument);
  EXPECT_THROW(Interval(-5ms), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Watch

namespace {

asio::awaitable<std::vector<bool>> changes(Watch<int>::Receiver rx, int count) {
  std::vector<bool> out;
  for (int i = 0; i < count; ++i) out.push_back(co_await rx.changed());
  co_return out;
}

asio::awaitable<int> wait_and_read(Watch<int>::Receiver rx) {
  // Kept out of the if: g++ 12 miscompiles a co_await in an if condition.
  const bool changed = co_await rx.changed();
  if (!changed) co_return -1;
  co_return rx.get();
}

}  // namespace

TEST(RuntimeWatch, ReceiversSeeValuesSentSinceTheyLastLooked) {
  auto [tx, rx] = Watch<int>::channel(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(1));  // sent before anyone waits: seen by the first wait
  EXPECT_TRUE(rx.has_changed());
  auto late = tx.subscribe();  // starts out having seen 1
  auto copy = rx;              // shares rx's view: 1 is unseen
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(tx.receiver_count(), 3u);

  auto rt = Runtime::create(2);
  EXPECT_EQ(rt->block_on(changes(rx, 1)), std::vector<bool>{true});
  EXPECT_EQ(*rx.borrow(), 1);

  // A wait that has to suspend is woken by a send from a plain thread; sending
  // the same value again still counts as a change.
  auto waiting = rt->spawn(changes(rx, 2));
  std::thread sender([&tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(1);
    std::this_thread::sleep_for(20ms);
    tx.send(1);
  });
  auto seen = waiting.join_for(10s);
  sender.join();
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ(**seen, (std::vector<bool>{true, true}));
}

TEST(RuntimeWatch, SendWithoutReceiversKeepsTheOldValue) {
  auto [tx, rx] = Watch<int>::channel(5);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(6));
  EXPECT_EQ(tx.get(), 5);
}

TEST(RuntimeWatch, DroppingTheSenderEndsEveryWait) {
  auto rt = Runtime::create(2);
  {
    // An unseen value is still delivered before the closing.
    auto [tx, rx] = Watch<int>::channel(0);
    tx.send(3);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rt->block_on(changes(rx, 2)), (std::vector<bool>{true, false}));
  }
  {
    // Receivers already waiting all wake up with "closed".
    auto [tx, rx] = Watch<int>::channel(0);
    std::vector<TaskHandle<int>> waiting;
    for (int i = 0; i < 6; ++i) waiting.push_back(rt->spawn(wait_and_read(rx)));
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(tx); }
    for (auto& w : waiting) {
      auto r = w.join_for(10s);
      ASSERT_TRUE(r && r->has_value());
      EXPECT_EQ(**r, -1);
    }
  }
}

TEST(RuntimeWatch, OneSendWakesEveryWaitingReceiver) {
  auto rt = Runtime::create(2);
  auto [tx, rx] = Watch<int>::channel(0);
  std::vector<TaskHandle<int>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(rt->spawn(wait_and_read(tx.subscribe())));
  std::this_thread::sleep_for(20ms);
  tx.send(11);
  for (auto& w : waiting) {
    auto r = w.join_for(10s);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, 11);
  }
}

// ---------------------------------------------------------------------------
// race

namespace {

asio::awaitable<int> pending_with_probe(Counter destroyed) {
  Probe probe(std::move(destroyed));
  co_await sleep_for(10s);
  co_return -1;
}

// Counts the frames of a wait that are alive: a race's loser may never start
// (the winner was ready at once), but it must never be left running.
struct Alive {
  Counter alive;
  explicit Alive(Counter c) : alive(std::move(c)) { ++*alive; }
  ~Alive() { --*alive; }
};

asio::awaitable<int> pending_wait(Counter alive, Counter started) {
  Alive guard(std::move(alive));
  ++*started;
  co_await sleep_for(10s);
  co_return -1;
}

asio::awaitable<int> fail_now() {
  throw std::runtime_error("first to finish");
  co_return 0;
}

}  // namespace

TEST(RuntimeRace, TheReadyWaitWinsAndTheOtherIsCancelled) {
  auto rt = Runtime::create(2);
  for (bool ready_first : {true, false}) {
    SCOPED_TRACE(ready_first ? "ready wait first" : "ready wait second");
    auto alive = counter();
    auto loser_started = counter();
    const auto began = Clock::now();
    // Over a few rounds the pending wait is launched first at least once, so
    // it really is cancelled (not merely never started).
    for (int round = 0; round < 40; ++round) {
      std::size_t index = 0;
      int value = 0;
      if (ready_first) {
        auto r = rt->block_on(race(ready_value(7), pending_wait(alive, loser_started)));
        index = r.index();
        value = std::get<0>(r);
      } else {
        auto r = rt->block_on(race(pending_wait(alive, loser_started), ready_value(7)));
        index = r.index();
        value = std::get<1>(r);
      }
      EXPECT_EQ(index, ready_first ? 0u : 1u);
      EXPECT_EQ(value, 7);
      EXPECT_EQ(*alive, 0) << "the losing wait outlived the race";
    }
    EXPECT_GT(*loser_started, 0);
    EXPECT_LT(Clock::now() - began, 5s);
  }
}

namespace {

// Races a ready value against a pending change, round after round; the
// change must survive every round it loses. Returns how often it was lost.
asio::awaitable<int> lost_changes_against_ready(int rounds) {
  auto [tx, rx] = Watch<int>::channel(0);
  int lost = 0;
  for (int i = 1; i <= rounds; ++i) {
    tx.send(i);
    auto r = co_await race(ready_value(i), rx.changed());
    if (r.index() == 0) {
      if (!rx.has_changed()) ++lost;
      EXPECT_EQ(*rx.borrow_and_update(), i);  // take it ourselves
    }
  }
  co_return lost;
}

// The same against an interval whose ticks are all overdue.
asio::awaitable<int> lost_ticks_against_ready(int rounds) {
  constexpr auto period = std::chrono::hours(1);
  Interval interval(period, Clock::now() - rounds * period);
  int lost = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto due = interval.next_deadline();
    auto r = co_await race(ready_value(i), interval.tick());
    if (r.index() == 0 && interval.next_deadline() != due) ++lost;
  }
  co_return lost;
}

// Both flags change at about the same time (`both_sent` tells when): whichever
// wins, the other's change is still unseen afterwards.
asio::awaitable<bool> loser_keeps_its_change(Watch<int>::Receiver a, Watch<int>::Receiver b,
                                             Watch<int>::Receiver both_sent) {
  auto r = co_await race(a.changed(), b.changed());
  const bool go = co_await both_sent.changed();
  const bool kept = r.index() == 0 ? b.has_changed() : a.has_changed();
  co_return go && kept;
}

}  // namespace

TEST(RuntimeRace, TheLoserNeverConsumesTheChangeItWaitedFor) {
  auto rt = Runtime::create(2);
  EXPECT_EQ(rt->block_on(lost_changes_against_ready(100)), 0);
  EXPECT_EQ(rt->block_on(lost_ticks_against_ready(100)), 0);

  for (int round = 0; round < 30; ++round) {
    auto [tx_a, rx_a] = Watch<int>::channel(0);
    auto [tx_b, rx_b] = Watch<int>::channel(0);
    auto [tx_sent, rx_sent] = Watch<int>::channel(0);
    auto task = rt->spawn(loser_keeps_its_change(std::move(rx_a), std::move(rx_b), std::move(rx_sent)));
    // Half the rounds wake two parked waits, the others may find both ready.
    std::this_thread::sleep_for(round % 2 == 0 ? 2ms : 0ms);
    tx_a.send(1);
    tx_b.send(1);
    tx_sent.send(1);
    auto kept = task.join_for(10s);
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(kept->has_value()) << kept->error().message();
    EXPECT_TRUE(**kept) << "round " << round;
  }
}

TEST(RuntimeRace, WhenBothAreReadyEitherMayWin) {
  auto rt = Runtime::create(2);
  int first = 0;
  int second = 0;
  for (int trial = 0; trial < 200; ++trial) {
    auto r = rt->block_on(race(ready_value(1), ready_value(2)));
    (r.index() == 0 ? first : second)++;
  }
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
}

TEST(RuntimeRace, AWaitThatFailsFirstWinsWithItsException) {
  auto rt = Runtime::create(2);
  auto alive = counter();
  auto started = counter();
  for (int round = 0; round < 10; ++round) {
    EXPECT_THROW(rt->block_on(race(fail_now(), pending_wait(alive, started))), std::runtime_error);
    EXPECT_EQ(*alive, 0);
  }
}

TEST(RuntimeRace, AbortingTheRacingTaskCancelsBothWaits) {
  auto rt = Runtime::create(2);
  auto a = counter();
  auto b = counter();
  auto task = rt->spawn(race(pending_with_probe(a), pending_with_probe(b)));
  std::this_thread::sleep_for(20ms);
  task.abort();
  auto outcome = task.join_for(5s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().is_cancelled());
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 1);
}

// The loop every background task runs: a tick against a change of the
// shutdown flag, whichever comes first.
namespace {

asio::awaitable<int> ticking_until_flag(Watch<bool>::Receiver shutdown, Clock::duration period,
                                        std::shared_ptr<std::atomic<int>> ticks) {
  Interval interval(period);
  co_await interval.tick();
  for (;;) {
    auto next = co_await race(interval.tick(), shutdown.changed());
    if (next.index() == 1) co_return ticks->load();
    ++*ticks;
  }
}

}  // namespace

TEST(RuntimeRace, ATickLoopEndsOnAnyChangeOrClosingOfItsFlag) {
  enum class Stop { SendTrue, SendFalse, DropSender };
  const std::pair<Stop, const char*> cases[] = {
      {Stop::SendTrue, "send true"}, {Stop::SendFalse, "send false"}, {Stop::DropSender, "drop sender"}};
  auto rt = Runtime::create(2);
  for (const auto& [stop, name] : cases) {
    SCOPED_TRACE(name);
    auto [tx, rx] = Watch<bool>::channel(false);
    auto ticks = counter();
    auto task = rt->spawn(ticking_until_flag(rx, 5ms, ticks));
    ASSERT_TRUE(eventually([&] { return *ticks >= 3; }));
    switch (stop) {
      case Stop::SendTrue: tx.send(true); break;
      case Stop::SendFalse: tx.send(false); break;
      case Stop::DropSender: { auto gone = std::move(tx); } break;
    }
    auto outcome = task.join_for(5s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message();
  }
}

// ---------------------------------------------------------------------------
// Dropping a runtime

namespace {

asio::awaitable<void> tick_forever(Counter destroyed, Counter ticks) {
  Probe probe(std::move(destroyed));
  Interval interval(2ms);
  for (;;) {
    co_await interval.tick();
    ++*ticks;
  }
}

asio::awaitable<bool> wait_for_flag(Watch<bool>::Receiver rx, Counter destroyed) {
  Probe probe(std::move(destroyed));
  co_return co_await rx.changed();
}

}  // namespace

TEST(RuntimeDrop, DroppingTheRuntimeDestroysItsTasksWhereverTheyWait) {
  const std::size_t runtimes_before = detail::live_runtime_count();
  auto [tx, rx] = Watch<bool>::channel(false);
  auto looping = counter();
  auto flag_waiter = counter();
  auto ticks = counter();
  auto blocked = std::make_shared<BlockingProbe>();
  blocked->hold = 300ms;

  auto rt = Runtime::create(4);
  auto loop = rt->spawn(tick_forever(looping, ticks));
  auto waiter = rt->spawn(wait_for_flag(std::move(rx), flag_waiter));
  auto in_blocking_call = rt->spawn(await_long_blocking_call(blocked));
  ASSERT_TRUE(eventually([&] { return *ticks >= 3 && blocked->started.load(); }));

  rt.reset();  // the last handle

  EXPECT_EQ(*looping, 1);
  EXPECT_EQ(*flag_waiter, 1);
  EXPECT_EQ(*blocked->frame_destroyed, 1);
  for (auto* handle : {&loop, &in_blocking_call}) {
    EXPECT_TRUE(handle->is_finished());
    auto outcome = handle->join_for(0s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->error().is_cancelled());
  }
  EXPECT_TRUE(waiter.join().error().is_cancelled());
  // A dropped runtime waits for blocking calls already running.
  EXPECT_TRUE(blocked->done);
  EXPECT_EQ(*blocked->results_destroyed, 1);

  const int ticks_at_drop = *ticks;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*ticks, ticks_at_drop);
  EXPECT_EQ(detail::live_runtime_count(), runtimes_before);

  // The flag outlives the runtime: its waiter left no trace behind.
  EXPECT_FALSE(tx.send(true));
}

TEST(RuntimeDrop, AShutDownRuntimeRefusesNewWork) {
  auto rt = Runtime::create(1);
  rt->shutdown();
  EXPECT_TRUE(rt->is_shut_down());
  auto refused = rt->spawn(ready_value(1));
  EXPECT_TRUE(refused.is_finished());
  EXPECT_TRUE(refused.join().error().is_cancelled());
  EXPECT_THROW(rt->block_on(ready_value(1)), std::system_error);
  EXPECT_THROW((void)rt->spawn_blocking([] { return 1; }), std::logic_error);
  rt->shutdown();  // again: nothing to do
}

namespace {

asio::awaitable<void> drop_handle_in_task(RuntimeHandle last) {
  co_await sleep_for(5ms);
  last.reset();  // the runtime's destructor runs on this worker
  co_await sleep_for(10s);
}

asio::awaitable<void> drop_handle_in_blocking_job(RuntimeHandle last) {
  auto job = [last = std::move(last)]() mutable { last.reset(); };
  auto r = co_await spawn_blocking(std::move(job));
  (void)r;
  co_await sleep_for(10s);
}

}  // namespace

TEST(RuntimeDrop, TheLastHandleMayGoOnTheRuntimesOwnThreads) {
  const std::pair<asio::awaitable<void> (*)(RuntimeHandle), const char*> cases[] = {
      {&drop_handle_in_task, "worker thread"}, {&drop_handle_in_blocking_job, "blocking-pool thread"}};
  for (const auto& [dropper, name] : cases) {
    SCOPED_TRACE(name);
    const std::size_t runtimes_before = detail::live_runtime_count();
    auto bystander = counter();
    TaskHandle<void> sleeper;
    TaskHandle<void> dropping;
    {
      auto rt = Runtime::create(2);
      sleeper = rt->spawn(sleep_with_probe(bystander, 10s));
      dropping = rt->spawn(dropper(rt));
    }  // from here the task owns the only handle
    // No deadlock: both tasks are cancelled and the runtime goes away.
    ASSERT_TRUE(eventually([&] { return sleeper.is_finished() && dropping.is_finished(); }, 5s));
    EXPECT_EQ(*bystander, 1);
    EXPECT_TRUE(sleeper.join().error().is_cancelled());
    ASSERT_TRUE(eventually([&] { return detail::live_runtime_count() == runtimes_before; }, 5s));
  }
}
