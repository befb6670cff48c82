// The runtime proper: worker threads over one io_context, the blocking pool,
// the registry of live tasks and the orderly teardown.

#include <algorithm>
#include <cstdio>
#include <deque>
#include <new>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "qor/sdk/runtime.hpp"

namespace qor::sdk {
namespace detail {

namespace {

// A weak reference held by a thread_local without a destructor. With
// mingw-w64's emulated TLS, a thread_local's destructor can run at thread
// exit after its storage has been freed (a crash when a thread ends, seen
// under wine), so the reference lives in raw storage and is released by
// clear(): each thread of a runtime clears its slots before it ends, and
// EnterGuard puts back what it found.
template <class T>
struct ThreadSlot {
  alignas(std::weak_ptr<T>) unsigned char storage[sizeof(std::weak_ptr<T>)];
  bool holds;  // zero-initialised, as every thread_local of static storage

  std::weak_ptr<T>* value() noexcept { return std::launder(reinterpret_cast<std::weak_ptr<T>*>(storage)); }
  std::weak_ptr<T> get() noexcept { return holds ? *value() : std::weak_ptr<T>(); }
  std::shared_ptr<T> lock() noexcept { return holds ? value()->lock() : nullptr; }
  void set(std::weak_ptr<T> v) noexcept {
    if (holds) {
      *value() = std::move(v);
    } else {
      new (storage) std::weak_ptr<T>(std::move(v));
      holds = true;
    }
  }
  void clear() noexcept {
    if (!holds) return;
    value()->~weak_ptr();
    holds = false;
  }
};
static_assert(std::is_trivially_destructible_v<ThreadSlot<Runtime>>);

// The runtime of this thread: the handle Runtime::current() gives out, and
// the core the free spawn functions use (they pin the core only, so a task
// never holds the last handle by accident).
thread_local ThreadSlot<Runtime> t_current;
thread_local ThreadSlot<RuntimeCore> t_current_core;

void clear_current() noexcept {
  t_current.clear();
  t_current_core.clear();
}

std::atomic<std::size_t> g_live_runtimes{0};

// Blocking jobs run here, never on a worker. Threads start on demand up to a
// bound and then stay; a job that never returns keeps its thread for good.
class BlockingPool {
 public:
  using Job = MoveOnlyFunction<void()>;

  BlockingPool(std::size_t max_threads, std::function<void()> on_thread_start, std::function<void()> on_thread_end)
      : max_threads_(max_threads == 0 ? 1 : max_threads),
        on_thread_start_(std::move(on_thread_start)),
        on_thread_end_(std::move(on_thread_end)) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { shutdown(); }

  void submit(Job job) {
    std::unique_lock lock(mu_);
    if (stopping_) throw std::logic_error("spawn_blocking on a runtime that is shut down");
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // With at least one thread the job still runs, only later.
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
      }
    }
    cv_.notify_one();
  }

  // Takes no new jobs, lets the queued and running ones finish, joins.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& thread : threads) thread.join();
  }

 private:
  void run() {
    on_thread_start_();
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) {
        lock.unlock();
        on_thread_end_();
        return;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // spawn_blocking catches everything itself; nothing else may end the thread.
      }
      job = nullptr;  // the job's captures go here, not under the lock
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  // Both come from the runtime's creator, so that they touch its copy of the
  // thread's slots even when a module library (with a copy of this code of
  // its own) started the thread.
  std::function<void()> on_thread_start_;
  std::function<void()> on_thread_end_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

class RuntimeCore {
 public:
  explicit RuntimeCore(const RuntimeOptions& options)
      : worker_count_(options.worker_threads != 0 ? options.worker_threads
                                                  : std::max(1u, std::thread::hardware_concurrency())),
        pool_(options.max_blocking_threads, [this] { enter_blocking_thread(); }, [] { clear_current(); }),
        work_(asio::make_work_guard(io_)) {
    g_live_runtimes.fetch_add(1);
  }
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
  ~RuntimeCore() { g_live_runtimes.fetch_sub(1); }

  void start(std::weak_ptr<Runtime> self, std::weak_ptr<RuntimeCore> self_core) {
    self_ = std::move(self);
    self_core_ = std::move(self_core);
    try {
      workers_.reserve(worker_count_);
      for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { run_worker(); });
    } catch (...) {
      teardown();
      throw;
    }
  }

  std::size_t worker_count() const noexcept { return worker_count_; }
  bool is_worker_thread() const noexcept {
    std::lock_guard lock(threads_mu_);
    return contains(worker_ids_, std::this_thread::get_id());
  }
  bool owns_current_thread() const noexcept {
    const auto me = std::this_thread::get_id();
    std::lock_guard lock(threads_mu_);
    return contains(worker_ids_, me) || contains(blocking_ids_, me);
  }
  bool is_closing() const {
    std::lock_guard lock(mu_);
    return closing_;
  }

  asio::any_io_executor make_strand() { return asio::make_strand(io_); }

  bool adopt(const std::shared_ptr<TaskCore>& task, std::uint64_t& id) {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    id = next_task_id_++;
    live_.emplace(id, task);
    return true;
  }

  void task_finished(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      live_.erase(id);
    }
    cv_.notify_all();
  }

  void submit_blocking(BlockingPool::Job job) { pool_.submit(std::move(job)); }

  // Called with the core kept alive by `self`. A thread of this runtime cannot
  // join itself, so there the teardown goes to a helper thread.
  static void shutdown(const std::shared_ptr<RuntimeCore>& self) {
    if (!self->owns_current_thread()) {
      self->teardown();
      return;
    }
    try {
      std::thread([self] { self->teardown(); }).detach();
    } catch (const std::system_error& e) {
      // Without a helper the runtime keeps running; losing its tasks silently
      // would be worse.
      std::fprintf(stderr, "[SDK runtime] cannot start the shutdown thread: %s\n", e.what());
    }
  }

 private:
  static bool contains(const std::vector<std::thread::id>& ids, std::thread::id id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  void run_worker() {
    t_current.set(self_);
    t_current_core.set(self_core_);
    {
      std::lock_guard lock(threads_mu_);
      worker_ids_.push_back(std::this_thread::get_id());
    }
    for (;;) {
      try {
        io_.run();
        clear_current();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[SDK runtime] a handler threw out of the runtime: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[SDK runtime] a handler threw out of the runtime\n");
      }
    }
  }

  void enter_blocking_thread() {
    t_current.set(self_);
    t_current_core.set(self_core_);
    std::lock_guard lock(threads_mu_);
    blocking_ids_.push_back(std::this_thread::get_id());
  }

  void teardown() {
    {
      std::unique_lock lock(mu_);
      if (teardown_started_) {
        cv_.wait(lock, [this] { return torn_down_; });
        return;
      }
      teardown_started_ = true;
      closing_ = true;
    }
    // Cancel every task until none is left. The cancellation is sent again
    // while a task lingers: one that caught it may have entered a new wait.
    for (;;) {
      std::vector<std::shared_ptr<TaskCore>> tasks;
      {
        std::lock_guard lock(mu_);
        if (live_.empty()) break;
        tasks.reserve(live_.size());
        for (auto& entry : live_) tasks.push_back(entry.second);
      }
      for (auto& task : tasks) task->request_abort();
      tasks.clear();
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return live_.empty(); });
    }
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    pool_.shutdown();
    {
      // Ids of threads that are gone may be handed out again.
      std::lock_guard lock(threads_mu_);
      worker_ids_.clear();
      blocking_ids_.clear();
    }
    {
      std::lock_guard lock(mu_);
      torn_down_ = true;
    }
    cv_.notify_all();
  }

  const std::size_t worker_count_;
  std::weak_ptr<Runtime> self_;
  std::weak_ptr<RuntimeCore> self_core_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool teardown_started_ = false;
  bool torn_down_ = false;
  std::uint64_t next_task_id_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskCore>> live_;

  mutable std::mutex threads_mu_;
  std::vector<std::thread::id> worker_ids_;
  std::vector<std::thread::id> blocking_ids_;

  std::vector<std::thread> workers_;
  BlockingPool pool_;
  // Destroyed first: whatever handlers are left die while the registry above
  // still exists.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

asio::any_io_executor make_task_strand(RuntimeCore& core) { return core.make_strand(); }

bool adopt_task(RuntimeCore& core, const std::shared_ptr<TaskCore>& task) {
  std::uint64_t id = 0;
  if (!core.adopt(task, id)) return false;
  std::lock_guard lock(task->mu);
  task->owner_ = &core;
  task->id_ = id;
  return true;
}

void submit_blocking(RuntimeCore& core, MoveOnlyFunction<void()> job) {
  core.submit_blocking(std::move(job));
}

std::size_t live_runtime_count() noexcept { return g_live_runtimes.load(); }

std::shared_ptr<RuntimeCore> current_core_or_throw(const char* operation) {
  if (auto core = t_current_core.lock()) return core;
  throw std::logic_error(std::string(operation) +
                         " needs a current runtime: call it from a task or blocking job of a runtime, "
                         "or while an EnterGuard is active");
}

// ---------------------------------------------------------------------------
// TaskCore

bool TaskCore::is_finished() const {
  std::lock_guard lock(mu);
  return finished_;
}

void TaskCore::request_abort() {
  std::lock_guard lock(mu);
  if (finished_) return;
  abort_requested_ = true;
  // Posted under the lock: the task cannot finish, so its runtime cannot be
  // torn down, before the post is queued.
  asio::post(strand_, [self = shared_from_this()] {
    bool finished = false;
    {
      std::lock_guard inner(self->mu);
      finished = self->finished_;
    }
    // Same strand as the task: it cannot finish between the check and the emit.
    if (!finished) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::wait_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu);
  return cv_.wait_for(lock, limit, [this] { return finished_; });
}

void TaskCore::wait() {
  std::unique_lock lock(mu);
  cv_.wait(lock, [this] { return finished_; });
}

void TaskCore::finish(std::unique_lock<std::mutex>& lock) {
  finished_ = true;
  strand_ = asio::any_io_executor();
  auto wakes = waiters.take_all();
  RuntimeCore* owner = owner_;
  const std::uint64_t id = id_;
  cv_.notify_all();
  lock.unlock();
  wake_all(std::move(wakes));
  if (owner != nullptr) owner->task_finished(id);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Runtime

RuntimeHandle Runtime::create(RuntimeOptions options) {
  auto runtime = std::make_shared<Runtime>(Private{}, options);
  runtime->core_->start(runtime, runtime->core_);
  return runtime;
}

RuntimeHandle Runtime::create(std::size_t worker_threads) {
  if (worker_threads == 0) throw std::invalid_argument("a runtime needs at least one worker thread");
  RuntimeOptions options;
  options.worker_threads = worker_threads;
  return create(options);
}

RuntimeHandle Runtime::current() { return detail::t_current.lock(); }

Runtime::Runtime(Private, RuntimeOptions options) : core_(std::make_shared<detail::RuntimeCore>(options)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  shut_down_.store(true);
  detail::RuntimeCore::shutdown(core_);
}

bool Runtime::is_shut_down() const noexcept { return shut_down_.load() || core_->is_closing(); }

std::size_t Runtime::worker_count() const noexcept { return core_->worker_count(); }

bool Runtime::is_worker_thread() const noexcept { return core_->is_worker_thread(); }

bool Runtime::owns_current_thread() const noexcept { return core_->owns_current_thread(); }

EnterGuard::EnterGuard(const RuntimeHandle& runtime)
    : previous_(detail::t_current.get()), previous_core_(detail::t_current_core.get()) {
  detail::t_current.set(runtime);
  detail::t_current_core.set(runtime ? runtime->core_ : nullptr);
}

EnterGuard::~EnterGuard() {
  if (previous_.expired() && previous_core_.expired()) {
    detail::clear_current();  // nothing (alive) was current before: leave nothing held
  } else {
    detail::t_current.set(std::move(previous_));
    detail::t_current_core.set(std::move(previous_core_));
  }
}

}  // namespace qor::sdk
