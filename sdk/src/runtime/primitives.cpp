// The runtime's building blocks that do not depend on a runtime instance:
// join errors, the wait queue, sleeping, the interval timer and the coin of
// the race.

#include <random>

#include "qor/sdk/runtime.hpp"

namespace qor::sdk {

// Gets the text by rethrowing the exception. It handles std::exception, std::string and const
// char*; a null pointer or any other thrown type gives "unknown".
std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return "unknown";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string("unknown");
  } catch (...) {
    return "unknown";
  }
}

JoinError JoinError::cancelled(std::string reason) { return JoinError(Kind::Cancelled, nullptr, std::move(reason)); }

// For example, a std::runtime_error("boom") payload gives the message "task panicked: boom", and
// the payload is kept for rethrow.
JoinError JoinError::panic(std::exception_ptr payload) {
  std::string message = "task panicked: " + describe_exception(payload);
  return JoinError(Kind::Panic, std::move(payload), std::move(message));
}

// A panic that has a payload rethrows the task's own exception. A cancellation, or a panic with no
// payload, throws operation_aborted carrying the stored message.
void JoinError::rethrow() const {
  if (kind_ == Kind::Panic && payload_) std::rethrow_exception(payload_);
  throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted), message_);
}

namespace detail {

// Ids come from a running counter, so an id removed earlier is not handed out again by this queue.
std::uint64_t WaitQueue::add(Wake wake) {
  const std::uint64_t id = next_id_++;
  items_.emplace_back(id, std::move(wake));
  return id;
}

// This is a linear search. An id that was already removed or taken by take_all gives nullopt, so
// each wake is handed out at most once.
std::optional<WaitQueue::Wake> WaitQueue::remove(std::uint64_t id) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == id) {
      Wake wake = std::move(it->second);
      items_.erase(it);
      return wake;
    }
  }
  return std::nullopt;
}

std::vector<WaitQueue::Wake> WaitQueue::take_all() {
  std::vector<Wake> out;
  out.reserve(items_.size());
  for (auto& item : items_) out.push_back(std::move(item.second));
  items_.clear();
  return out;
}

void wake_all(std::vector<WaitQueue::Wake> wakes, std::error_code ec) {
  for (auto& wake : wakes) wake(ec);
}

// Each thread has its own engine, seeded once, so no lock is needed.
bool coin_flip() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A zero or negative period throws. The first point may already be in the past.
Interval::Interval(clock::duration period, clock::time_point first) : period_(period), next_(first) {
  if (period <= clock::duration::zero()) throw std::invalid_argument("Interval period must be positive");
}

asio::awaitable<Interval::clock::time_point> Interval::tick() {
  for (;;) {
    if (clock::now() >= next_) {
      // Due (or overdue): deliver this grid point at once and move to the next.
      const clock::time_point due = next_;
      // Overdue points are delivered one after another without waiting. For example, with a 10 ms
      // period, a start at 0 and the first tick at 35 ms, the ticks return 0, 10, 20 and 30, then
      // wait until 40.
      next_ += period_;
      co_return due;
    }
    // The timer is made on the first wait, using the executor of the awaiting coroutine.
    if (!timer_) {
      auto executor = co_await asio::this_coro::executor;
      timer_.emplace(executor);
    }
    timer_->expires_at(next_);
    co_await timer_->async_wait(asio::use_awaitable);
    co_await detail::throw_if_cancelled();  // a cancelled tick is not consumed
  }
}

}  // namespace qor::sdk
