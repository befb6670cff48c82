#include "qor/sdk/host_call.hpp"
#include "qor/sdk/runtime.hpp"

namespace qor::sdk {

RuntimeHandle current_runtime() {
  if (RuntimeHandle runtime = Runtime::current()) return runtime;
  if (RuntimeHandle host = get_runtime_handle(); host && host->owns_current_thread()) return host;
  return nullptr;
}

asio::awaitable<Result<ReplyBytes>> call_service_async(std::string_view service, std::string_view method,
                                                       std::vector<std::uint8_t> request) {
  RuntimeHandle runtime = current_runtime();
  if (!runtime) {
    co_return fail(QorError::internal("spawn_blocking join error: no async runtime on this thread"));
  }
  // The job owns everything it touches: when the awaiting task is abandoned,
  // the host call still runs to completion and its reply is dropped here.
  // (Built before the co_await: g++ 12 corrupts a capturing lambda written
  // inside the co_await expression.)
  auto job = [service = std::string(service), method = std::string(method), request = std::move(request)]() {
    return call_service_raw(service, method, request);
  };
  auto outcome = co_await runtime->spawn_blocking(std::move(job));
  if (!outcome) co_return fail(QorError::internal("spawn_blocking join error: " + outcome.error().message()));
  if (!*outcome) co_return fail(QorError::internal("FFI service call failed: " + outcome->error()));
  co_return std::move(**outcome);
}

}  // namespace qor::sdk
