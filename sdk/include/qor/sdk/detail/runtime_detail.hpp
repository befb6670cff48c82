#pragma once
// The runtime's internals, which runtime.hpp's templates are built from. Only
// runtime.hpp includes this, after it has declared JoinError and TaskHandle.
#ifndef QOR_SDK_RUNTIME_DETAIL_INSIDE
#error "include qor/sdk/runtime.hpp instead"
#endif

namespace qor::sdk {

namespace detail {

class RuntimeCore;

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Suspended coroutines parked on a shared state, each woken at most once:
// either by the state's owner (wake_all) or by its own cancellation (remove).
// Always used under the mutex of the state that holds it.
class WaitQueue {
 public:
  using Wake = MoveOnlyFunction<void(std::error_code)>;

  std::uint64_t add(Wake wake);
  std::optional<Wake> remove(std::uint64_t id);
  std::vector<Wake> take_all();
  bool empty() const noexcept { return items_.empty(); }

 private:
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, Wake>> items_;
};

// Wakes every waiter taken out of a queue; call without holding the mutex.
void wake_all(std::vector<WaitQueue::Wake> wakes, std::error_code ec = {});

// Resumes an Asio handler later on its own executor, never inline: the waker
// may be any thread, holding any lock.
template <class Handler>
WaitQueue::Wake make_wake(Handler&& handler) {
  return [h = std::forward<Handler>(handler)](std::error_code ec) mutable {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  };
}

// Cancellation handler of a parked wait: takes the waiter back out of the
// queue and completes it with operation_aborted. Runs on the waiter's strand.
template <class State>
struct CancelParked {
  std::shared_ptr<State> state;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    std::optional<WaitQueue::Wake> wake;
    {
      std::lock_guard lock(state->mu);
      wake = state->waiters.remove(id);
    }
    if (wake) (*wake)(asio::error::operation_aborted);
  }
};

// Throws system_error(operation_aborted) once the calling coroutine has been
// asked to stop. A wait whose completion was already queued when the
// cancellation came still resumes normally; checking here afterwards lets the
// cancellation win, so the loser of a race never consumes what it waited for.
inline asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
  }
}

// Suspends until `ready()` holds, evaluated under state->mu (State has `mu`
// and a WaitQueue `waiters` that its owner wakes after every change). Returns
// without suspending when it already holds; throws system_error
// (operation_aborted) when the waiting coroutine is cancelled.
template <class State, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<State> state, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (ready()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&state, &ready](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(state->mu);
          if (ready()) {
            lock.unlock();
            make_wake(std::move(handler))(std::error_code{});
            return;
          }
          const std::uint64_t id = state->waiters.add(make_wake(std::move(handler)));
          lock.unlock();
          // A wake that got in first is already posted to our strand; the
          // handler then finds nothing to cancel.
          if (slot.is_connected()) slot.template emplace<CancelParked<State>>(state, id);
        },
        asio::use_awaitable);
    co_await throw_if_cancelled();
  }
}

bool coin_flip();
bool is_operation_aborted(const std::exception_ptr& e);

// The state a task shares with its handles and its runtime.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore() = default;

  bool is_finished() const;
  // Emits a terminal cancellation on the task's strand; nothing once finished.
  void request_abort();
  // Blocks the calling thread until the task finished or the limit passed.
  bool wait_for(std::chrono::nanoseconds limit);
  void wait();
  asio::cancellation_slot cancellation_slot() noexcept { return signal_.slot(); }

  // Both guarded by mu; `finished_locked` serves wait_until.
  mutable std::mutex mu;
  WaitQueue waiters;
  bool finished_locked() const noexcept { return finished_; }

 protected:
  bool abort_requested_locked() const noexcept { return abort_requested_; }
  // Marks the task finished (under mu), wakes every join and leaves the
  // runtime's registry.
  void finish(std::unique_lock<std::mutex>& lock);

 private:
  friend bool adopt_task(RuntimeCore& core, const std::shared_ptr<TaskCore>& task);

  RuntimeCore* owner_ = nullptr;  // set once the runtime has adopted the task
  std::uint64_t id_ = 0;
  // Dropped when the task finishes: a handle may outlive the runtime, the
  // strand must not.
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;  // touched on the strand only
  std::condition_variable cv_;
  bool finished_ = false;
  bool abort_requested_ = false;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using Outcome = std::expected<T, JoinError>;
  using TaskCore::TaskCore;

  template <class... V>
  void set_value(V&&... v) {
    std::unique_lock lock(mu);
    if (finished_locked()) return;
    outcome_.emplace(std::in_place, std::forward<V>(v)...);
    finish(lock);
  }
  void set_exception(std::exception_ptr e) {
    std::unique_lock lock(mu);
    if (finished_locked()) return;
    if (abort_requested_locked() && is_operation_aborted(e)) {
      outcome_.emplace(std::unexpect, JoinError::cancelled());
    } else {
      outcome_.emplace(std::unexpect, JoinError::panic(std::move(e)));
    }
    finish(lock);
  }
  void set_cancelled(std::string reason = "task was cancelled") {
    std::unique_lock lock(mu);
    if (finished_locked()) return;
    outcome_.emplace(std::unexpect, JoinError::cancelled(std::move(reason)));
    finish(lock);
  }
  // The outcome of a finished task, handed out once.
  Outcome take() {
    std::lock_guard lock(mu);
    if (!finished_locked()) throw std::logic_error("task has not finished");
    if (!outcome_) throw std::logic_error("task result already taken");
    Outcome out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

 private:
  std::optional<Outcome> outcome_;
};

// Owned by the task's coroutine frame: if the frame goes away without the
// task having reported an outcome, the task counts as cancelled.
template <class T>
class TaskGuard {
 public:
  explicit TaskGuard(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskGuard(TaskGuard&& other) noexcept = default;
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard() {
    if (state_) state_->set_cancelled();
  }
  TaskState<T>& operator*() const noexcept { return *state_; }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, TaskGuard<T> guard) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      (*guard).set_value();
    } else {
      (*guard).set_value(co_await std::move(body));
    }
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  // Published once the handler has ended and let go of the exception: the
  // last reference is then the taker's, and the exception is freed on the
  // thread that reads it, not here while it may still be read there. (Its
  // count is an atomic inside the C++ runtime, unseen by ThreadSanitizer.)
  (*guard).set_exception(std::move(error));
}

// One blocking job's result slot, shared by the job and the awaiting task.
template <class R>
struct BlockingCall {
  std::mutex mu;
  WaitQueue waiters;
  std::optional<std::expected<R, JoinError>> result;
};

template <class R>
asio::awaitable<std::expected<R, JoinError>> await_blocking(std::shared_ptr<BlockingCall<R>> call) {
  auto done = [&call] { return call->result.has_value(); };
  co_await wait_until(call, done);
  std::lock_guard lock(call->mu);
  co_return std::move(*call->result);
}

// The shared state of one race. Everything in it is touched on the racing
// task's strand only, where both sides run.
template <class A, class B>
struct RaceState {
  int winner = -1;
  std::exception_ptr error;  // the winner's, when it ended by exception
  std::optional<ValueOf<A>> value_a;
  std::optional<ValueOf<B>> value_b;
  bool launched[2] = {false, false};
  bool ended[2] = {false, false};
  int pending = 2;
  asio::cancellation_signal signals[2];
  std::optional<WaitQueue::Wake> on_done;  // resumes the race

  template <int I>
  auto& value() noexcept {
    if constexpr (I == 0) {
      return value_a;
    } else {
      return value_b;
    }
  }

  // Cancels a side that is still waiting. Emitted at once, from the winner's
  // own step: the loser may already have a completion queued behind it, and
  // must see the cancellation before it can consume anything.
  void cancel(int side, asio::cancellation_type_t type) {
    if (launched[side] && !ended[side]) signals[side].emit(type);
  }
  void decide(int side) {
    winner = side;
    cancel(1 - side, asio::cancellation_type::all);
  }
  void side_done() {
    if (--pending == 0 && on_done) {
      auto resume = std::move(*on_done);
      on_done.reset();
      resume(std::error_code{});
    }
  }
};

// Forwards a cancellation of the racing task to both sides.
template <class State>
struct CancelRace {
  std::shared_ptr<State> state;
  void operator()(asio::cancellation_type_t type) {
    state->cancel(0, type);
    state->cancel(1, type);
  }
};

template <int I, class T, class State>
asio::awaitable<void> race_side(asio::awaitable<T> wait, std::shared_ptr<State> state) {
  // The race may be decided before this side starts: a wait that is ready at
  // once completes inside its launch. Then this side never waits at all.
  if (state->winner < 0) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(wait);
        if (state->winner < 0) {
          state->template value<I>().emplace();
          state->decide(I);
        }
      } else {
        auto value = co_await std::move(wait);
        if (state->winner < 0) {
          state->template value<I>().emplace(std::move(value));
          state->decide(I);
        }
      }
    } catch (...) {
      if (state->winner < 0) {
        state->error = std::current_exception();
        state->decide(I);
      }
    }
  }
  state->ended[I] = true;
}

template <int I, class T, class State>
void launch_race_side(const asio::any_io_executor& executor, asio::awaitable<T> wait,
                      const std::shared_ptr<State>& state) {
  state->launched[I] = true;
  asio::co_spawn(executor, race_side<I>(std::move(wait), state),
                 asio::bind_cancellation_slot(state->signals[I].slot(),
                                              [state](std::exception_ptr) { state->side_done(); }));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Spawning on a runtime's internals; the non-template parts live in runtime.cpp.

namespace detail {

asio::any_io_executor make_task_strand(RuntimeCore& core);
// Records the task with its runtime; false once the runtime is shutting down.
bool adopt_task(RuntimeCore& core, const std::shared_ptr<TaskCore>& task);
// Queues a job on the blocking pool; throws std::logic_error after shutdown.
void submit_blocking(RuntimeCore& core, MoveOnlyFunction<void()> job);
// Runtimes created and not yet torn down, process-wide.
std::size_t live_runtime_count() noexcept;
std::shared_ptr<RuntimeCore> current_core_or_throw(const char* operation);

template <class T>
TaskHandle<T> spawn_on(RuntimeCore& core, asio::awaitable<T> task) {
  asio::any_io_executor strand = make_task_strand(core);
  auto state = std::make_shared<TaskState<T>>(strand);
  if (!adopt_task(core, state)) {
    state->set_cancelled("runtime is shut down");
    return TaskHandle<T>(std::move(state));  // `task` is dropped unstarted
  }
  asio::co_spawn(strand, run_task<T>(std::move(task), TaskGuard<T>(state)),
                 asio::bind_cancellation_slot(state->cancellation_slot(), asio::detached));
  return TaskHandle<T>(std::move(state));
}

template <class F, class R>
asio::awaitable<std::expected<R, JoinError>> spawn_blocking_on(RuntimeCore& core, F job) {
  auto call = std::make_shared<BlockingCall<R>>();
  submit_blocking(core, [call, job = std::move(job)]() mutable {
    std::expected<R, JoinError> result(std::unexpect, JoinError::cancelled());
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        result = std::expected<R, JoinError>();
      } else {
        result.emplace(job());
      }
    } catch (...) {
      result = std::unexpected(JoinError::panic(std::current_exception()));
    }
    std::vector<WaitQueue::Wake> wakes;
    {
      std::lock_guard lock(call->mu);
      call->result.emplace(std::move(result));
      wakes = call->waiters.take_all();
    }
    wake_all(std::move(wakes));
  });
  return await_blocking(std::move(call));
}

}  // namespace detail

}  // namespace qor::sdk
