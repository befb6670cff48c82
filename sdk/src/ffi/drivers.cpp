#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <capnp/serialize-packed.h>
#include <capnp/serialize.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <qor/wire/module.capnp.h>

#include "conversions/wire_conversions.hpp"
#include "ffi/boundary_io.hpp"
#include "ffi_services/service_injection.hpp"
#include "qor/sdk/ffi.hpp"
#include "qor/sdk/runtime.hpp"
#include "qor/sdk/utf8.hpp"

namespace qor::sdk::ffi {

// ---------------------------------------------------------------------------
// Buffers handed to the host.

SdkResponseBuffer response_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return null_response();
  // Exactly len bytes, released by free_buffer.
  auto* ptr = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (ptr == nullptr) throw std::bad_alloc();
  std::memcpy(ptr, bytes.data(), bytes.size());
  return {ptr, bytes.size()};
}

SdkResponseBuffer response_from_packed(PackedBytes bytes) noexcept {
  const std::size_t len = bytes.size();
  if (len == 0) return null_response();
  return {bytes.release(), len};
}

void free_buffer(std::uint8_t* ptr, std::size_t len) noexcept {
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}

// ---------------------------------------------------------------------------
// Input decoding.

Result<ModuleContext> deserialize_module_context(const std::uint8_t* data, std::size_t len) {
  kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(data, len));
  const char* stage = "Failed to deserialize module context: ";
  std::optional<Result<ModuleContext>> out;
  try {
    check_segment_count_packed({data, len});
    // The reader's destructor may throw on input cut short, so it ends inside
    // the try, and before the record leaves this function.
    capnp::PackedMessageReader reader(stream, reader_options());
    stage = "Failed to get module context root: ";
    auto root = reader.getRoot<qor::wire::ModuleContext>();
    stage = "Failed to deserialize module context: ";
    out.emplace(module_context_from_capnp(root));
  } catch (const kj::Exception& e) {
    return fail(QorError::internal(stage + capnp_error_text(e)));
  }
  return std::move(*out);
}

namespace {

std::uint32_t read_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads one framed part as a stream, so an empty or cut-short part fails at
// once rather than being taken for an empty message.
template <class Root, class Convert>
auto read_part(const std::uint8_t* data, std::size_t len, const char* what, Convert convert)
    -> decltype(convert(std::declval<typename Root::Reader>())) {
  const std::string deserialize_failed = std::string("Failed to deserialize ") + what + ": ";
  kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(data, len));
  std::string stage = deserialize_failed;
  std::optional<decltype(convert(std::declval<typename Root::Reader>()))> out;
  try {
    check_segment_count({data, len});
    // The reader's destructor may throw on input cut short, so it ends inside
    // the try, and before the record leaves this function.
    capnp::InputStreamMessageReader reader(stream, reader_options());
    stage = std::string("Failed to get ") + what + " root: ";
    auto root = reader.template getRoot<Root>();
    stage = deserialize_failed;
    out.emplace(convert(root));
  } catch (const kj::Exception& e) {
    return fail(QorError::internal(stage + capnp_error_text(e)));
  }
  return std::move(*out);
}

}  // namespace

Result<HandleInput> deserialize_handle_input(const std::uint8_t* data, std::size_t len) {
  // All length arithmetic in 64 bits, so m + 8 and c + m + 8 cannot wrap.
  const std::uint64_t n = len;
  if (n < 8) return fail(QorError::invalid_message("Input buffer too small for combined message+context"));
  const std::uint64_t m = read_le32(data);
  if (m + 4 > n) {
    return fail(QorError::invalid_message("Message length " + std::to_string(m) + " exceeds buffer size " +
                                          std::to_string(n - 4)));
  }
  if (n < m + 8) return fail(QorError::invalid_message("Buffer too small for context length"));
  const std::uint64_t c = read_le32(data + 4 + m);
  if (c + m + 8 > n) {
    return fail(QorError::invalid_message("Context length " + std::to_string(c) + " exceeds buffer size " +
                                          std::to_string(n - (m + 8))));
  }
  auto message = read_part<qor::wire::Message>(data + 4, m, "message",
                                               [](auto root) { return message_from_capnp(root); });
  if (!message) return fail(std::move(message.error()));
  auto context = read_part<qor::wire::RequestContext>(data + 8 + m, c, "context",
                                                      [](auto root) { return request_context_from_capnp(root); });
  if (!context) return fail(std::move(context.error()));
  return HandleInput{std::move(*message), std::move(*context)};
}

// ---------------------------------------------------------------------------
// The panic guard.

namespace {

struct Panic {
  std::optional<std::string> text;  // none: the payload carried no text
};

template <class T>
using Guarded = std::variant<T, Panic>;

// Runs `step`; anything that unwinds out of it becomes a Panic with the
// payload's text when it has one.
template <class Step>
auto guarded(Step&& step) noexcept -> Guarded<decltype(step())> {
  try {
    return std::forward<Step>(step)();
  } catch (const kj::Exception& e) {
    return Panic{capnp_error_text(e)};
  } catch (const std::exception& e) {
    return Panic{std::string(e.what())};
  } catch (const std::string& s) {
    return Panic{s};
  } catch (const char* s) {
    return Panic{s ? std::optional<std::string>(s) : std::nullopt};
  } catch (...) {
    return Panic{std::nullopt};
  }
}

void print_line(const std::string& line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Turns the outcome of a lifecycle step into its return code and line.
std::int32_t report(const Guarded<Result<void>>& outcome, const char* error_prefix, const char* panic_prefix) noexcept {
  try {
    if (const auto* result = std::get_if<Result<void>>(&outcome)) {
      if (result->has_value()) return 0;
      print_line(std::string("[SDK FFI] ") + error_prefix + result->error().to_string() + "\n");
      return 1;
    }
    const auto& panic = std::get<Panic>(outcome);
    print_line(std::string("[SDK FFI] ") + panic_prefix + panic.text.value_or("unknown") + "\n");
  } catch (...) {
    // Only running out of memory gets here; the code still tells the host.
  }
  return std::holds_alternative<Panic>(outcome) ? 2 : 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The drivers.

std::int32_t init_module(QorModule& module, const std::uint8_t* data, std::size_t len) noexcept {
  auto outcome = guarded([&]() -> Result<void> {
    if (data == nullptr) return fail(QorError::config_error("Null config pointer"));
    auto context = deserialize_module_context(data, len);
    if (!context) return fail(std::move(context.error()));
    inject_services_into_context(*context);
    return module.init(*context);
  });
  return report(outcome, "Initialization failed: ", "Module panicked during init: ");
}

std::int32_t on_ready_module(QorModule& module, const std::uint8_t* data, std::size_t len) noexcept {
  auto outcome = guarded([&]() -> Result<void> {
    if (data == nullptr) return fail(QorError::config_error("Null context pointer"));
    auto context = deserialize_module_context(data, len);
    if (!context) return fail(std::move(context.error()));
    inject_services_into_context(*context);

    if (RuntimeHandle host_runtime = get_runtime_handle()) {
      // Tasks the module spawns stay on the host's runtime after this call.
      return host_runtime->block_on(module.on_ready(*context));
    }
    // No host runtime: a temporary one for this call only; whatever the
    // module spawned on it ends when it is shut down below.
    RuntimeHandle temporary;
    try {
      temporary = Runtime::create();
    } catch (const std::system_error& e) {
      return fail(QorError(ErrorCode::Init, std::string("Failed to create runtime: ") + e.code().message()));
    }
    struct ShutdownOnExit {
      RuntimeHandle& runtime;
      ~ShutdownOnExit() {
        runtime->shutdown();
        runtime.reset();
      }
    } shutdown_on_exit{temporary};
    return temporary->block_on(module.on_ready(*context));
  });
  return report(outcome, "on_ready failed: ", "Module panicked during on_ready: ");
}

std::int32_t shutdown_module(QorModule& module) noexcept {
  auto outcome = guarded([&]() -> Result<void> { return module.shutdown(); });
  return report(outcome, "Shutdown failed: ", "Module panicked during shutdown: ");
}

SdkResponseBuffer get_metadata(QorModule& module) noexcept {
  auto outcome = guarded([&]() -> Result<SdkResponseBuffer> {
    const std::string json = module.metadata().to_json();
    return response_from_bytes({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  });
  try {
    if (auto* result = std::get_if<Result<SdkResponseBuffer>>(&outcome)) {
      if (result->has_value()) return **result;
      print_line("[SDK FFI] Failed to get metadata: " + result->error().message + "\n");
      return null_response();
    }
    print_line("[SDK FFI] Module panicked during metadata: " + std::get<Panic>(outcome).text.value_or("unknown") +
               "\n");
  } catch (...) {
  }
  return null_response();
}

namespace {

std::string valid_utf8(std::string text) {
  if (is_utf8(text)) return text;
  return to_utf8_lossy(text);
}

// The context with every text valid UTF-8 and no entry lost: valid keys stay
// as they are, and a repaired key that meets one already present takes the
// first free suffix "#2", "#3", ... Keys are only ever added, so the search
// for a repaired text goes on from where its last one stopped: many keys that
// repair to one text cost one lookup each, not one per key before them.
void repair_context(std::map<std::string, std::string>& context) {
  std::vector<std::pair<std::string, std::string>> repaired;
  for (auto it = context.begin(); it != context.end();) {
    if (is_utf8(it->first)) {
      it->second = valid_utf8(std::move(it->second));
      ++it;
    } else {
      repaired.emplace_back(to_utf8_lossy(it->first), valid_utf8(std::move(it->second)));
      it = context.erase(it);
    }
  }
  std::map<std::string, std::uint64_t> next_suffix;  // the first suffix not yet tried; 1 is the bare text
  for (auto& [key, value] : repaired) {
    std::uint64_t& n = next_suffix.try_emplace(key, 1).first->second;
    auto candidate = [&] { return n == 1 ? key : key + '#' + std::to_string(n); };
    std::string unique = candidate();
    while (context.contains(unique)) {
      ++n;
      unique = candidate();
    }
    ++n;
    context.emplace(std::move(unique), std::move(value));
  }
}

// An error response the host can read: every text valid UTF-8, and when even
// that is too large to read (a huge text in it), the fault that says so goes
// back in its place.
Result<PackedBytes> encode_error_response(QorError error) {
  error.message = valid_utf8(std::move(error.message));
  error.details = valid_utf8(std::move(error.details));
  repair_context(error.context);
  auto encoded = serialize_response(Response::error(std::move(error)));
  if (encoded) return encoded;
  return serialize_response(Response::error(std::move(encoded.error())));
}

}  // namespace

SdkResponseBuffer handle_with_module(QorModule& module, const std::uint8_t* data, std::size_t len) noexcept {
  auto outcome = guarded([&]() -> Result<PackedBytes> {
    if (data == nullptr) return fail(QorError::invalid_message("Null input pointer"));
    auto input = deserialize_handle_input(data, len);
    if (!input) return fail(std::move(input.error()));
    auto response = module.handle(std::move(input->message), input->context);
    if (!response) return fail(std::move(response.error()));
    return serialize_response(*response);
  });
  try {
    if (auto* result = std::get_if<Result<PackedBytes>>(&outcome)) {
      if (result->has_value()) return response_from_packed(std::move(**result));
      // A module error (or a framing, encoding or size fault) goes back as an error response.
      auto encoded = encode_error_response(std::move(result->error()));
      if (encoded) return response_from_packed(std::move(*encoded));
      print_line("[SDK FFI] FATAL: Failed to serialize error response\n");
      return null_response();
    }
    const std::string msg = std::get<Panic>(outcome).text.value_or("Module panicked with unknown error");
    print_line("[SDK FFI] Module panicked: " + msg + "\n");
    auto error = QorError::internal("Module panicked: " + msg)
                     .with_details("The module panicked during message handling. This is a bug in the module.");
    auto encoded = encode_error_response(std::move(error));
    if (encoded) return response_from_packed(std::move(*encoded));
    print_line("[SDK FFI] FATAL: Failed to serialize panic response\n");
  } catch (...) {
  }
  return null_response();
}

}  // namespace qor::sdk::ffi
