#pragma once
// The thin async runtime every module task runs on: an Asio io_context driven
// by worker threads, a separate pool for blocking host calls, and the few
// primitives the module code needs on top of C++20 coroutines (task handles,
// blocking jobs, block_on, a watched value, a fixed-grid interval and a race
// of two waits).
//
// Cancellation is Asio's: aborting a task emits a terminal cancellation on the
// task's strand, and the wait it is suspended in completes with
// asio::error::operation_aborted, which unwinds the coroutine. Every wait
// offered here honours it. Each task runs on its own strand, so everything a
// task awaits (including both sides of a race) is serialised with it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
// On Windows, Asio brings in windows.h and its ERROR macro, which would clash
// with the generated wire enumerant; kj undoes it (and is empty elsewhere).
#include <kj/windows-sanity.h>

#include "qor/sdk/move_only_function.hpp"

namespace qor::sdk {

class Runtime;
using RuntimeHandle = std::shared_ptr<Runtime>;

// Why a task or a blocking job produced no value: it was cancelled (aborted,
// or its runtime shut down), or it ended with an exception ("panicked").
class JoinError {
 public:
  enum class Kind { Cancelled, Panic };

  static JoinError cancelled(std::string reason = "task was cancelled");
  static JoinError panic(std::exception_ptr payload);

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind_ == Kind::Panic; }
  // The exception that ended a panicked task; null for a cancellation.
  const std::exception_ptr& payload() const noexcept { return payload_; }
  // "task was cancelled", or "task panicked: {what}" ("unknown" for a payload
  // that carries no text).
  const std::string& message() const noexcept { return message_; }
  // Rethrows the panic payload; a cancellation is thrown as
  // std::system_error(asio::error::operation_aborted).
  [[noreturn]] void rethrow() const;

 private:
  JoinError(Kind kind, std::exception_ptr payload, std::string message)
      : kind_(kind), payload_(std::move(payload)), message_(std::move(message)) {}

  Kind kind_;
  std::exception_ptr payload_;
  std::string message_;
};

// The text carried by an exception: what() of a std::exception, the text of a
// thrown std::string or C string, otherwise "unknown".
std::string describe_exception(const std::exception_ptr& e);

// A handle on a spawned task (below).
template <class T = void>
class TaskHandle;

}  // namespace qor::sdk

// What the templates below are made of: task state, wait queues, the race,
// and spawning on a runtime's core. Not part of the API.
#define QOR_SDK_RUNTIME_DETAIL_INSIDE
#include "qor/sdk/detail/runtime_detail.hpp"
#undef QOR_SDK_RUNTIME_DETAIL_INSIDE

namespace qor::sdk {

// A handle on a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class TaskHandle {
 public:
  using Outcome = std::expected<T, JoinError>;

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  // True once the task has ended, whichever way (returned, threw, was
  // cancelled or its runtime is gone).
  bool is_finished() const { return !state_ || state_->is_finished(); }
  // Cancels the task at its current or next wait. No effect once it finished.
  void abort() const {
    if (state_) state_->request_abort();
  }
  // Blocks the calling thread until the task ends, at most `limit`; nullopt
  // when it is still running. The outcome can be taken once.
  std::optional<Outcome> join_for(std::chrono::nanoseconds limit) {
    if (!state_->wait_for(limit)) return std::nullopt;
    return state_->take();
  }
  Outcome join() {
    state_->wait();
    return state_->take();
  }
  // The same from inside a task, without blocking its worker.
  asio::awaitable<std::optional<Outcome>> async_join_for(std::chrono::nanoseconds limit);

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};


// Makes a runtime the current one of the calling thread until destroyed; the
// previous current runtime (if any) is restored.
class EnterGuard {
 public:
  explicit EnterGuard(const RuntimeHandle& runtime);
  ~EnterGuard();
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;

 private:
  std::weak_ptr<Runtime> previous_;
  std::weak_ptr<detail::RuntimeCore> previous_core_;
};

struct RuntimeOptions {
  // Threads that run tasks; 0 means one per hardware thread.
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool, whose threads start on demand.
  std::size_t max_blocking_threads = 512;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
  struct Private {};

 public:
  // Starts the workers. Throws std::system_error when a thread cannot be
  // started (nothing is left running then).
  static RuntimeHandle create(RuntimeOptions options = {});
  static RuntimeHandle create(std::size_t worker_threads);

  // The runtime of the calling thread: set on its workers and blocking-pool
  // threads, and wherever an EnterGuard is active; null elsewhere. The mark
  // is a thread-local of this binary.
  static RuntimeHandle current();

  Runtime(Private, RuntimeOptions options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down (see shutdown()).
  ~Runtime();

  // Cancels every task (each is unwound at its current wait and its frame
  // destroyed), then stops and joins the workers and lets running blocking
  // jobs finish. Blocks until done, except on one of this runtime's own
  // threads, where the same work is handed to a helper thread (a thread cannot
  // join itself). Later spawns are refused. Idempotent.
  void shutdown();
  bool is_shut_down() const noexcept;

  std::size_t worker_count() const noexcept;
  // True on a worker thread of this runtime (block_on refuses there). Both
  // checks go by thread id, not by a thread-local, so they also hold for code
  // from another binary built from these sources (the plug-in working on the
  // host's runtime), where current() knows nothing of the host's threads.
  bool is_worker_thread() const noexcept;
  // True on a worker or blocking-pool thread of this runtime.
  bool owns_current_thread() const noexcept;
  EnterGuard enter() { return EnterGuard(shared_from_this()); }

  // Starts `task` on its own strand. On a runtime that is shutting down the
  // task is dropped unstarted and its handle reports it cancelled.
  template <class T>
  TaskHandle<T> spawn(asio::awaitable<T> task) {
    return detail::spawn_on(*core_, std::move(task));
  }

  // Runs `job` on the blocking pool; the awaitable yields its result, or a
  // JoinError when it threw. Submitted at once: abandoning the await (the
  // awaiting task cancelled) leaves the job running, and its result is dropped.
  // Name a capturing job before awaiting it: g++ 12 destroys a lambda (or any
  // aggregate) temporary twice when the co_await around it throws, as a
  // cancelled one does.
  template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
  asio::awaitable<std::expected<R, JoinError>> spawn_blocking(F job) {
    return detail::spawn_blocking_on<F, R>(*core_, std::move(job));
  }

  // Runs `task` on this runtime and blocks the calling thread until it ends:
  // returns its value or rethrows its exception (a cancellation as
  // std::system_error(operation_aborted)). The runtime is the current one of
  // the calling thread meanwhile. Throws std::logic_error on a worker thread
  // of this runtime, where blocking could starve the very task awaited.
  template <class T>
  T block_on(asio::awaitable<T> task);

 private:
  friend class EnterGuard;
  std::shared_ptr<detail::RuntimeCore> core_;
  std::atomic<bool> shut_down_{false};
};

// The free forms act on the current runtime and throw std::logic_error on a
// thread that has none. They keep only the runtime's internals alive while
// they run, never the Runtime itself: dropping the last handle elsewhere
// stays a synchronous shutdown.
template <class T>
TaskHandle<T> spawn(asio::awaitable<T> task) {
  auto core = detail::current_core_or_throw("spawn");
  return detail::spawn_on(*core, std::move(task));
}

template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<std::expected<R, JoinError>> spawn_blocking(F job) {
  auto core = detail::current_core_or_throw("spawn_blocking");
  return detail::spawn_blocking_on<F, R>(*core, std::move(job));
}

// Waits `duration` on the calling task's executor; cancellable.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Waits for the first of two waits to complete, whichever way (a value or an
// exception, a cancelled wait included), and cancels the other; its frame is
// gone when race returns. The result holds the winner's value at its index
// (std::monostate for void); a winner that ended with an exception is
// rethrown. On each call the two waits are started in a random order and a
// wait that is ready completes as it starts, so when both are ready either
// wins with equal chance and the other never starts. The loser never
// consumes what it waited for (a Watch change, an Interval tick), even when
// its own completion was already on its way. Must run inside a task (spawn or
// block_on): both waits run on the task's strand.
template <class A, class B>
asio::awaitable<std::variant<detail::ValueOf<A>, detail::ValueOf<B>>> race(asio::awaitable<A> a,
                                                                           asio::awaitable<B> b) {
  using Result = std::variant<detail::ValueOf<A>, detail::ValueOf<B>>;
  using State = detail::RaceState<A, B>;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>();
  const bool a_first = detail::coin_flip();
  // Resumes once both sides have ended, so neither outlives the race.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        state->on_done.emplace(detail::make_wake(std::move(handler)));
        if (a_first) {
          detail::launch_race_side<0>(executor, std::move(a), state);
          detail::launch_race_side<1>(executor, std::move(b), state);
        } else {
          detail::launch_race_side<1>(executor, std::move(b), state);
          detail::launch_race_side<0>(executor, std::move(a), state);
        }
        if (slot.is_connected()) slot.template emplace<detail::CancelRace<State>>(state);
      },
      asio::use_awaitable);
  if (state->error) std::rethrow_exception(state->error);
  if (state->winner == 0) co_return Result(std::in_place_index<0>, std::move(*state->value_a));
  co_return Result(std::in_place_index<1>, std::move(*state->value_b));
}

// A watched value: one sender, any number of receivers. Each receiver
// remembers the version it has seen; changed() completes once a newer one is
// sent, and reports the channel closed once the sender is gone.
template <class T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mu;
    detail::WaitQueue waiters;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool closed = false;
  };

 public:
  class Receiver;

  // A read view of the current value; holds the channel's lock, so keep it
  // short and never across a co_await.
  class Ref {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class Receiver;
    Ref(std::mutex& mu, const T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    const T* value_;
  };

  class Sender {
   public:
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Stores the value and wakes every receiver. With no receiver left the
    // value stays as it was and send returns false.
    bool send(T value) {
      std::vector<detail::WaitQueue::Wake> wakes;
      {
        std::lock_guard lock(state_->mu);
        if (state_->receivers == 0) return false;
        state_->value = std::move(value);
        ++state_->version;
        wakes = state_->waiters.take_all();
      }
      detail::wake_all(std::move(wakes));
      return true;
    }
    // A new receiver that has seen the current value.
    Receiver subscribe() const { return Receiver(state_); }
    std::size_t receiver_count() const {
      std::lock_guard lock(state_->mu);
      return state_->receivers;
    }
    T get() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Dropping the sender closes the channel; waiting receivers learn at once.
    void close() {
      if (!state_) return;
      std::vector<detail::WaitQueue::Wake> wakes;
      {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        wakes = state_->waiters.take_all();
      }
      detail::wake_all(std::move(wakes));
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(const Receiver& other) : Receiver(other.state_, other.seen_) {}
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver other) noexcept {
      std::swap(state_, other.state_);
      std::swap(seen_, other.seen_);
      return *this;
    }
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }

    T get() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }
    Ref borrow() const { return Ref(state_->mu, state_->value); }
    // The same, and the current value counts as seen from now on.
    Ref borrow_and_update() {
      Ref ref(state_->mu, state_->value);
      seen_ = state_->version;
      return ref;
    }
    // Whether a value newer than the last one seen has been sent.
    bool has_changed() const {
      std::lock_guard lock(state_->mu);
      return state_->version != seen_;
    }
    bool is_closed() const {
      std::lock_guard lock(state_->mu);
      return state_->closed;
    }
    // Completes with true once a value newer than the last one seen has been
    // sent (and marks it seen), or with false once the sender is gone and no
    // unseen value is left. One changed() per receiver at a time.
    asio::awaitable<bool> changed() {
      auto state = state_;
      const std::uint64_t seen = seen_;
      auto ready = [&] { return state->version != seen || state->closed; };
      co_await detail::wait_until(state, ready);
      std::lock_guard lock(state->mu);
      if (state->version == seen) co_return false;
      seen_ = state->version;
      co_return true;
    }

   private:
    friend class Watch;
    friend class Sender;
    explicit Receiver(std::shared_ptr<State> state) {
      std::lock_guard lock(state->mu);
      ++state->receivers;
      seen_ = state->version;
      state_ = std::move(state);
    }
    Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {
      std::lock_guard lock(state_->mu);
      ++state_->receivers;
    }

    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    Receiver rx(state);
    return {Sender(std::move(state)), std::move(rx)};
  }
};

// A timer on a fixed grid: the first tick is due at creation (or at `first`),
// tick k at first + k * period. tick() returns the deadline it delivers; while
// the caller is behind, each call returns at once, so ticks missed during long
// work come in a burst and the grid never shifts. The timer binds to the
// executor of the task that first waits on it.
class Interval {
 public:
  using clock = std::chrono::steady_clock;

  explicit Interval(clock::duration period) : Interval(period, clock::now()) {}
  Interval(clock::duration period, clock::time_point first);

  asio::awaitable<clock::time_point> tick();
  clock::duration period() const noexcept { return period_; }
  clock::time_point next_deadline() const noexcept { return next_; }

 private:
  clock::duration period_;
  clock::time_point next_;
  std::optional<asio::steady_timer> timer_;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  if (is_worker_thread()) {
    throw std::logic_error(
        "block_on called on a worker thread of the same runtime: blocking here could deadlock; "
        "await the task instead");
  }
  EnterGuard entered(shared_from_this());
  auto outcome = spawn(std::move(task)).join();
  if (!outcome) outcome.error().rethrow();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

template <class T>
asio::awaitable<std::optional<typename TaskHandle<T>::Outcome>> TaskHandle<T>::async_join_for(
    std::chrono::nanoseconds limit) {
  auto state = state_;
  auto done = detail::wait_until(state, [state] { return state->finished_locked(); });
  auto winner = co_await race(std::move(done), sleep_for(limit));
  if (winner.index() == 1) co_return std::nullopt;
  co_return state->take();
}

// ---------------------------------------------------------------------------
// The host's runtime, as the service table hands it over.

// A new shared reference to the host's runtime, or null when no table is
// stored or the host offers none.
RuntimeHandle get_runtime_handle();

// The runtime the calling thread works for: the thread's own current runtime,
// or else the host's runtime when the thread is one of its threads. (A module
// library carries its own copy of the runtime code, so on the host's threads
// only the shared runtime object can tell.)
RuntimeHandle current_runtime();

}  // namespace qor::sdk
