// A small module for boundary tests: each operation succeeds, fails or throws
// on demand, chosen by the module id (init, on ready) or the topic (handle).
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qor/sdk/ffi.hpp"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/runtime.hpp"

namespace {

using namespace qor::sdk;

// Monotonic clock in nanoseconds; the "slow" topic replies with one reading taken before its sleep
// and one after, so the pair brackets when the handler ran.
std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The reply's topic is the request's plus ".reply", and it keeps the request's correlation id. A
// request on "ticks" with correlation id "c1" gets "ticks.reply" with "c1".
Response reply_text(const Message& request, std::string text) {
  Message reply;
  reply.topic = request.topic + ".reply";
  reply.payload = Bytes(std::string_view(text));
  reply.correlation_id = request.correlation_id;
  return Response::reply(std::move(reply));
}

// What init captures is read back through "state". The "set-shutdown:" and "set-metadata:" topics
// steer later shutdown and metadata calls, so they must be sent before those calls.
class TestModule final : public QorModule {
 public:
  Result<void> init(const ModuleContext& context) override {
    // The id is kept before any failure check. The three failing ids fail differently: a returned
    // error, a std::runtime_error, and a thrown int that is no exception class.
    id_ = context.id;
    if (id_ == "init-fail") return fail(QorError::init_failed("bad"));
    if (id_ == "init-panic-text") throw std::runtime_error("init exploded");
    if (id_ == "init-panic-other") throw 42;
    // True only if all seven service pointers are set; one missing pointer makes "state" report
    // "no-services".
    has_services_ = context.message_bus && context.local_store && context.kv_store && context.event_bus &&
                    context.blob_store && context.asset_resolver && context.module_registry;
    has_runtime_ = context.runtime_handle != nullptr;
    config_ = context.config.dump();
    // Counts only inits that got past the failure ids, so a second init of one instance reads as
    // 2.
    ++inits_;
    return {};
  }

  asio::awaitable<Result<void>> on_ready(const ModuleContext& context) override {
    // Chosen by this call's context.id, not the id_ kept by init; "ready-panic" throws a
    // std::string, not an exception type.
    if (context.id == "ready-fail") co_return fail(QorError::internal("not ready"));
    if (context.id == "ready-panic") throw std::string("ready exploded");
    if (context.id == "ready-ticker") {
      // A periodic task on whichever runtime runs on ready.
      auto ticks = ticks_;
      RuntimeHandle runtime = current_runtime();
      // The counter is a parameter, not a capture: a coroutine's frame keeps
      // its parameters, while a lambda's captures die with the lambda.
      auto ticker = [](std::shared_ptr<std::atomic<int>> counter) -> asio::awaitable<void> {
        // The counter grows by one every 5 ms. The loop has no exit, so the task runs until
        // shutdown aborts it.
        Interval interval(std::chrono::milliseconds(5));
        for (;;) {
          co_await interval.tick();
          counter->fetch_add(1);
        }
      };
      // The shared_ptr becomes the coroutine's parameter here, so the task and the module both own
      // the counter.
      auto task = ticker(ticks);
      tasks_.push_back(runtime->spawn(std::move(task)));
    }
    co_return Result<void>{};
  }

  // Topics match exactly, except the three that carry an argument after a colon; any other topic
  // fails with invalid_message naming it.
  Result<Response> handle(Message message, const RequestContext& context) override {
    const std::string& topic = message.topic;
    if (topic == "echo") {
      Message reply;
      reply.topic = "echo.reply";
      reply.payload = message.payload;
      reply.priority = message.priority;
      reply.ttl_ms = message.ttl_ms;
      reply.correlation_id = message.correlation_id;
      return Response::reply(std::move(reply));
    }
    // Fields are joined by "|", with "-" when there is no session: trace "t1", source "a", depth 2
    // and no session give "t1|a|2|-".
    if (topic == "context") {
      return reply_text(message, context.trace_id + "|" + context.source_module + "|" +
                                     std::to_string(context.depth) + "|" +
                                     (context.session ? context.session->instance_id : "-"));
    }
    if (topic == "state") {
      return reply_text(message, std::string(has_services_ ? "services" : "no-services") + "|" +
                                     (has_runtime_ ? "runtime" : "no-runtime") + "|" + config_ + "|" +
                                     std::to_string(inits_));
    }
    // Stays 0 unless this instance ran on_ready as "ready-ticker".
    if (topic == "ticks") return reply_text(message, std::to_string(ticks_->load()));
    if (topic == "fail") {
      return fail(QorError(ErrorCode::NotFound, "nope").with_details("why").with_context("k", "v"));
    }
    // These four throws differ in type: a std exception, a std::string, a string literal (a const
    // char*) and an int.
    if (topic == "panic-text") throw std::runtime_error("handle exploded");
    if (topic == "panic-string") throw std::string("owned text");
    if (topic == "panic-cstr") throw "static text";
    if (topic == "panic-other") throw 7;
    if (topic == "slow") {
      const std::uint64_t start = steady_ns();
      // Blocks the calling thread itself for 100 ms, not a coroutine timer; the reply holds the
      // start and end readings separated by a space.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return reply_text(message, std::to_string(start) + " " + std::to_string(steady_ns()));
    }
    // Responses the host could not read as they stand: larger than its reader
    // takes, or with texts that are not UTF-8.
    if (topic == "huge-reply") return reply_text(message, std::string(k_traversal_limit_words * 8, 'x'));
    if (topic == "huge-error") return fail(QorError::internal(std::string(k_traversal_limit_words * 8, 'x')));
    if (topic == "bad-utf8") {
      // Ill-formed bytes sit in the message, the details, and both the key and the value of the
      // context pair.
      return fail(QorError::internal("bad \xFF text").with_details("cut \xC3").with_context("\xFE", "v\x80"));
    }
    if (topic == "colliding-keys") {
      // Both ill-formed keys repair to "k\uFFFD", which is also a key as it stands.
      return fail(QorError::internal("keys")
                      .with_context("k\xFF", "first")
                      .with_context("k\xFE", "second")
                      .with_context("k\uFFFD", "valid"));
    }
    if (topic.starts_with("many-colliding-keys:")) {
      // N ill-formed keys, in byte order, that all repair to "k\uFFFD" (each
      // ends in a cut-off four-byte sequence), valued by their place in that
      // order, and one valid key that a repaired one would otherwise take.
      const std::size_t n = std::stoul(topic.substr(20));
      QorError error = QorError::internal("keys").with_context("k\uFFFD#3", "valid");
      std::size_t made = 0;
      // There are three lead bytes, 64 second bytes and 64 third bytes, so at most 12288 keys.
      // made stops all three loops once n keys exist.
      for (char lead = '\xF1'; lead != '\xF4' && made < n; ++lead) {
        for (int second = 0x80; second <= 0xBF && made < n; ++second) {
          for (int third = 0x80; third <= 0xBF && made < n; ++third, ++made) {
            error = std::move(error).with_context(
                std::string{'k', lead, static_cast<char>(second), static_cast<char>(third)}, std::to_string(made));
          }
        }
      }
      return fail(std::move(error));
    }
    if (topic == "panic-bad-utf8") throw std::runtime_error("exploded \xFF");
    if (topic == "stream") return Response::stream({Message("a", {}), Message("b", {})});
    if (topic == "forward") return Response::forward(Message("fwd", {}), "elsewhere");
    if (topic == "deferred") return Response::deferred(1500, "token-1");
    if (topic.starts_with("set-shutdown:")) {
      // Everything after the 13-character "set-shutdown:" becomes the mode; a mode other than
      // "fail", "panic" or "panic-other" behaves like "ok".
      shutdown_mode_ = topic.substr(13);
      return reply_text(message, "ok");
    }
    if (topic.starts_with("set-metadata:")) {
      metadata_mode_ = topic.substr(13);
      return reply_text(message, "ok");
    }
    return fail(QorError::invalid_message("unknown topic " + topic));
  }

  ModuleMetadata metadata() override {
    if (metadata_mode_ == "panic") throw std::logic_error("metadata exploded");
    return ModuleMetadataBuilder().name("test-module").version("1.0.0").tag("test");
  }

  HealthStatus health_check() override { return HealthStatus::healthy(); }

  Result<void> shutdown() override {
    // Tasks are aborted before the mode is checked, so the ticker stops even when shutdown then
    // fails, throws a string literal ("panic") or throws a double ("panic-other").
    for (auto& task : tasks_) task.abort();
    tasks_.clear();
    if (shutdown_mode_ == "fail") return fail(QorError::internal("cannot stop"));
    if (shutdown_mode_ == "panic") throw "shutdown exploded";
    if (shutdown_mode_ == "panic-other") throw 3.5;
    return {};
  }

 private:
  std::string id_;
  bool has_services_ = false;
  bool has_runtime_ = false;
  std::string config_;
  int inits_ = 0;
  std::string shutdown_mode_ = "ok";
  std::string metadata_mode_ = "ok";
  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
  std::vector<TaskHandle<void>> tasks_;
};

}  // namespace

QOR_DECLARE_MODULE(TestModule);
