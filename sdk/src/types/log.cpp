/*
 * Keeps one process-wide log sink and passes records to it. set_log_sink swaps the sink under the
 * mutex and publishes through an atomic flag whether one is installed, so log_enabled needs no
 * lock. log_event copies the shared pointer under the lock, builds a LogRecord and calls the sink
 * after unlocking; the copied pointer keeps a sink that is being replaced alive for that call.
 */
#include "qor/sdk/log.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace qor::sdk {

namespace {

// `installed` mirrors whether `sink` is non-null and is written only while `mutex` is held.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;
  std::atomic<bool> installed{false};
};

SinkSlot& slot() {
  static SinkSlot s;  // lives as long as the process; never destroyed before a late log call
  return s;
}

}  // namespace

std::string_view to_string(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "UNKNOWN";
}

const std::string* LogRecord::field(std::string_view name) const noexcept {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

LogSink set_log_sink(LogSink sink) {
  auto& s = slot();
  std::shared_ptr<const LogSink> next;
  // An empty sink leaves `next` null, which uninstalls logging.
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::shared_ptr<const LogSink> previous;
  {
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.sink, next);
    s.installed.store(next != nullptr, std::memory_order_release);
  }
  // Returns a copy of the replaced sink, or an empty sink if none was set.
  return previous ? *previous : LogSink{};
}

bool log_enabled() noexcept { return slot().installed.load(std::memory_order_acquire); }

void log_event(LogLevel level, std::string_view target, std::string_view message, const char* file,
               std::uint32_t line, std::initializer_list<LogField> fields) {
  auto& s = slot();
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (!sink) return;
  LogRecord record{level, std::string(target), std::string(message), std::vector<LogField>(fields),
                   file ? file : "", line};
  // The sink runs outside the lock so that it may log or swap sinks itself.
  (*sink)(record);
}

}  // namespace qor::sdk
