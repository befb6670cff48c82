// The C boundary as a host sees it: a module library opened with dlopen (on
// Windows LoadLibraryExW) and driven only through its eight entry points.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qor/sdk/abi.h"
#include "qor/sdk/conversions.hpp"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/host_side.hpp"
#include "qor/sdk/runtime.hpp"

using namespace qor::sdk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// One private copy of the module library per test, so that each test starts
// with a fresh instance and no stored service table whatever ran before.
class LoadedModule {
 public:
  // Copies the library to a name unique per process and per instance, opens the copy and binds all
  // eight entry points, throwing on any failure so a test stops before its first call. A separate
  // path is needed because opening a path that is already loaded returns the handle already in
  // use, which would carry over the earlier instance's state.
  LoadedModule() {
    // Static and atomic, so every LoadedModule in the process takes a different suffix even when
    // built on several threads; with process id 4242 the second instance becomes
    // qor_test_module_4242_1.
    static std::atomic<int> counter{0};
#if defined(_WIN32)
    // Windows keeps a loaded library's file open and this one is never
    // unloaded, so the copy stays in the temporary folder.
    path_ = std::filesystem::temp_directory_path() /
            ("qor_test_module_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(counter++) + ".dll");
    // overwrite_existing replaces a leftover copy with the same process id and counter instead of
    // throwing.
    std::filesystem::copy_file(QOR_TEST_MODULE_PATH, path_, std::filesystem::copy_options::overwrite_existing);
    handle_ = ::LoadLibraryExW(path_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle_ == nullptr) throw std::runtime_error("LoadLibraryExW failed: " + std::to_string(::GetLastError()));
#else
    path_ = std::filesystem::temp_directory_path() /
            ("qor_test_module_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".so");
    std::filesystem::copy_file(QOR_TEST_MODULE_PATH, path_, std::filesystem::copy_options::overwrite_existing);
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than
    // at the first call; RTLD_LOCAL keeps each copy's exports out of the global namespace, so
    // copies cannot bind to one another.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(::dlerror());
    std::filesystem::remove(path_);  // the mapping stays; nothing is left behind on disk
#endif
    // Each bind throws on a missing name, so the order of these calls does not matter but all
    // eight names must resolve.
    bind(inject, "qor_module_inject_services_sdk");
    bind(init_fn, "qor_module_init_sdk");
    bind(on_ready_fn, "qor_module_on_ready_sdk");
    bind(handle_fn, "qor_module_handle_sdk");
    bind(metadata_fn, "qor_module_metadata_sdk");
    bind(shutdown, "qor_module_shutdown_sdk");
    bind(free_buffer, "qor_module_free_buffer_sdk");
    bind(version, "qor_module_sdk_version");
  }
  // Never closed: the module instance is meant to live as long as the process.

  std::int32_t init(const std::string& id, const nlohmann::json& config = nlohmann::json::object()) {
    // value() assumes encoding succeeded; the encoded bytes stay alive until init_fn returns.
    const auto bytes = encode_module_context(id, config).value();
    return init_fn(bytes.data(), bytes.size());
  }
  std::int32_t on_ready(const std::string& id) {
    const auto bytes = encode_module_context(id, nlohmann::json::object()).value();
    return on_ready_fn(bytes.data(), bytes.size());
  }
  // Calls handle with raw bytes, decodes and frees the response.
  Result<Response> handle_raw(const std::uint8_t* data, std::size_t len) {
    // The buffer belongs to the module and goes back through the module's own free_buffer; it is
    // freed only after decoding finishes, and is freed even when decoding fails.
    const SdkResponseBuffer out = handle_fn(data, len);
    // EXPECT rather than ASSERT, because this helper returns a value; a null pointer is still
    // passed on to the decoder together with its length.
    EXPECT_NE(out.ptr, nullptr);
    auto response = deserialize_response({out.ptr, out.len});
    free_buffer(out.ptr, out.len);
    return response;
  }
  // frame_handle_input packs the message and context into the single buffer handle_fn takes; the
  // default context names the host "test-host".
  Result<Response> handle(Message message, RequestContext context = RequestContext("test-host")) {
    const auto input = frame_handle_input(message, context);
    return handle_raw(input.data(), input.size());
  }
  Result<Response> handle(const std::string& topic) { return handle(Message(topic, {})); }
  // The text payload of a reply.
  std::string reply_text(const std::string& topic) {
    // Failures come back as readable text rather than test failures, so a comparison against the
    // expected reply shows what went wrong.
    auto response = handle(topic);
    if (!response) return "decode failed: " + response.error().to_string();
    const auto* reply = response->get_if<Response::Reply>();
    if (!reply) return "not a reply";
    return std::string(reply->message.payload.as_string_view());
  }

  // Raw entry points, filled by bind and public so tests can call them directly with null, short
  // or malformed arguments.
  std::uint8_t (*inject)(const ServiceVTable*) = nullptr;
  std::int32_t (*init_fn)(const std::uint8_t*, std::size_t) = nullptr;
  std::int32_t (*on_ready_fn)(const std::uint8_t*, std::size_t) = nullptr;
  SdkResponseBuffer (*handle_fn)(const std::uint8_t*, std::size_t) = nullptr;
  SdkResponseBuffer (*metadata_fn)() = nullptr;
  std::int32_t (*shutdown)() = nullptr;
  void (*free_buffer)(std::uint8_t*, std::size_t) = nullptr;
  const char* (*version)() = nullptr;

 private:
  // On Windows the address passes through a plain function pointer type before the final cast;
  // dlsym returns a void pointer that is cast directly.
  template <class Fn>
  void bind(Fn& fn, const char* name) {
#if defined(_WIN32)
    fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(handle_, name)));
#else
    fn = reinterpret_cast<Fn>(::dlsym(handle_, name));
#endif
    if (fn == nullptr) throw std::runtime_error(std::string("missing entry point ") + name);
  }
  std::filesystem::path path_;
#if defined(_WIN32)
  HMODULE handle_ = nullptr;
#else
  void* handle_ = nullptr;
#endif
};

// A host table whose services all refuse; enough for injection.
std::int32_t refuse_call(void*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                         const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*) {
  // Returns 1 whatever the arguments and never writes the output pointers, so free_nothing never
  // receives anything to release.
  return 1;
}
void free_nothing(std::uint8_t*, std::size_t) {}
void reserved() {}

// Builds a zero-initialised table and sets only the ABI version, the three callbacks and the
// runtime. The table holds the caller's handle by address, so that handle must stay in scope while
// the table is used.
ServiceVTable host_table(const RuntimeHandle* runtime) {
  ServiceVTable t{};
  t.abi_version = 1;
  t.call_service = &refuse_call;
  t.free_response = &free_nothing;
  t.reserved_callback = &reserved;
  t.runtime_handle = runtime;
  return t;
}

// Returns everything fn writes to stderr while it runs; gtest's capture cannot be nested, so fn
// must not call stderr_of itself.
template <class Fn>
std::string stderr_of(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  std::forward<Fn>(fn)();
  return ::testing::internal::GetCapturedStderr();
}

// Records a failure when the response does not decode or is not the Error variant. It still
// returns a value in both cases: the decode error in the first, a default QorError in the second,
// so callers can go on comparing.
QorError error_of(const Result<Response>& response) {
  EXPECT_TRUE(response.has_value()) << response.error().to_string();
  if (!response) return response.error();
  const auto* err = response->get_if<Response::Error>();
  EXPECT_NE(err, nullptr) << "variant " << response->index();
  return err ? err->error : QorError{};
}

}  // namespace

// On Windows and macOS the qor_pe_* and qor_macho_* tests read the library's
// export table instead, on the build machine.
#if defined(__linux__)
TEST(Exports, ExactlyTheEightEntryPoints) {
  // Lists only the dynamic symbols the library defines; each output line reads address, type,
  // name.
  const std::string command = std::string("nm -D --defined-only '") + QOR_TEST_MODULE_PATH + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines with fewer than three fields are skipped.
    if (fields >> address >> type >> name) names.insert(name);
  }
  // A nonzero status means nm itself failed, so an empty or partial list is not compared.
  ASSERT_EQ(::pclose(pipe), 0);
  // Exact set equality: one extra export fails this as surely as one missing.
  EXPECT_EQ(names, (std::set<std::string>{"qor_module_inject_services_sdk", "qor_module_init_sdk",
                                          "qor_module_on_ready_sdk", "qor_module_handle_sdk",
                                          "qor_module_metadata_sdk", "qor_module_shutdown_sdk",
                                          "qor_module_free_buffer_sdk", "qor_module_sdk_version"}));
}
#endif

TEST(Boundary, VersionAndFree) {
  LoadedModule module;
  const char* v = module.version();
  // Two calls return the same pointer, so the string has static storage rather than being built
  // per call.
  EXPECT_EQ(v, module.version());
  EXPECT_STREQ(v, "2.0.6");
  // A null pointer, and a zero length with a real pointer, are both expected to be ignored; the
  // test passes if nothing crashes.
  module.free_buffer(nullptr, 10);  // both do nothing
  std::uint8_t byte = 0;
  module.free_buffer(&byte, 0);
}

TEST(Boundary, InitOutcomes) {
  struct Case {
    const char* name;
    std::function<std::int32_t(LoadedModule&)> call;
    std::int32_t code;
    std::string line_start;
  };
  // Every case runs against one instance in this order, with success last. Error codes are 1 for a
  // reported error, 2 for a contained panic and 0 for success.
  const Case cases[] = {
      {"null pointer", [](LoadedModule& m) { return m.init_fn(nullptr, 10); }, 1,
       "[SDK FFI] Initialization failed: [Configuration] Null config pointer\n"},
      {"zero length", [](LoadedModule& m) { std::uint8_t b = 0; return m.init_fn(&b, 0); }, 1,
       "[SDK FFI] Initialization failed: [Internal] Failed to deserialize module context: "},
      {"module error", [](LoadedModule& m) { return m.init("init-fail"); }, 1,
       "[SDK FFI] Initialization failed: [Init] bad\n"},
      {"panic with text", [](LoadedModule& m) { return m.init("init-panic-text"); }, 2,
       "[SDK FFI] Module panicked during init: init exploded\n"},
      {"panic without text", [](LoadedModule& m) { return m.init("init-panic-other"); }, 2,
       "[SDK FFI] Module panicked during init: unknown\n"},
      // A packed context whose segment count word is 0xFFFFFFFF (one segment of
      // one null word after it): the count wraps to zero unless refused.
      {"wrapped segment count",
       [](LoadedModule& m) {
         const std::uint8_t packed[] = {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00};
         return m.init_fn(packed, sizeof packed);
       },
       1,
       "[SDK FFI] Initialization failed: [Internal] Failed to deserialize module context: expected segmentCount < "
       "512 [4294967296 < 512]; Message has too many segments.\n"},
      {"success", [](LoadedModule& m) { return m.init("fine"); }, 0, ""},
  };
  // A single instance for every case, so the state check after the loop shows that each failure
  // and panic left it usable.
  LoadedModule module;
  for (const auto& c : cases) {
    std::int32_t code = -1;
    // code starts at -1 so a call that never assigns it cannot pass.
    const std::string err = stderr_of([&] { code = c.call(module); });
    EXPECT_EQ(code, c.code) << c.name;
    // An empty expected line means nothing may be printed. Otherwise only the start is compared,
    // because some endings come from the decoder, and the last character must be a newline so each
    // report is one whole line.
    if (c.line_start.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_THAT(err, StartsWith(c.line_start)) << c.name;
      EXPECT_EQ(err.back(), '\n') << c.name;
    }
  }
  // After every contained panic the instance is still usable.
  EXPECT_EQ(module.reply_text("state"), "no-services|no-runtime|{}|1");
}

TEST(Boundary, OnReadyAndShutdownOutcomes) {
  LoadedModule module;
  std::int32_t code = -1;
  // A null pointer is refused even with length 0, so the pointer is checked whatever the length.
  EXPECT_EQ(stderr_of([&] { code = module.on_ready_fn(nullptr, 0); }),
            "[SDK FFI] on_ready failed: [Configuration] Null context pointer\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(stderr_of([&] { code = module.on_ready("ready-fail"); }),
            "[SDK FFI] on_ready failed: [Internal] not ready\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(stderr_of([&] { code = module.on_ready("ready-panic"); }),
            "[SDK FFI] Module panicked during on_ready: ready exploded\n");
  EXPECT_EQ(code, 2);

  struct Case {
    const char* mode;
    std::int32_t code;
    const char* line;
  };
  // Each case first arms the module's next shutdown through a message, then calls shutdown on the
  // same instance, which therefore accepts shutdown again and again.
  for (const Case& c : {Case{"fail", 1, "[SDK FFI] Shutdown failed: [Internal] cannot stop\n"},
                        Case{"panic", 2, "[SDK FFI] Module panicked during shutdown: shutdown exploded\n"},
                        Case{"panic-other", 2, "[SDK FFI] Module panicked during shutdown: unknown\n"},
                        Case{"ok", 0, ""}}) {
    // ASSERT, so a mode the module did not accept ends the test rather than producing misleading
    // shutdown results.
    ASSERT_EQ(module.reply_text(std::string("set-shutdown:") + c.mode), "ok");
    EXPECT_EQ(stderr_of([&] { code = module.shutdown(); }), c.line) << c.mode;
    EXPECT_EQ(code, c.code) << c.mode;
  }
  // Returning 0 here shows that init still works after any number of shutdowns.
  EXPECT_EQ(module.init("again"), 0);  // shutdown never resets the instance
}

// The cases rely on this layout: a 4-byte little-endian message length m, m message bytes, a
// 4-byte little-endian context length, then the context. For example, m=10 in a 16-byte buffer
// leaves 12 bytes after the first prefix, enough for the message, but only 2 after it, too few for
// the context length.
TEST(Boundary, HandleFraming) {
  LoadedModule module;
  const auto good = frame_handle_input(Message("echo", Bytes(std::string_view("hi"))), RequestContext("h"));
  // Reads m little-endian from the first four bytes; bytes {48,0,0,0} would give m = 48.
  const std::uint32_t m = static_cast<std::uint32_t>(good[0] | good[1] << 8 | good[2] << 16 | good[3] << 24);
  // Takes the vector by value and returns an altered copy with value written little-endian at
  // offset at.
  auto with_len = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
  };
  // A part whose first segment claims far more words than the part holds.
  auto cut_short = [](std::vector<std::uint8_t> bytes, std::size_t part) {
    // Overwrites bytes 4 through 7 of the part beginning at offset part. Offset 4 is the message
    // part; 8+m is the context part, after both length words.
    for (std::size_t i = part + 4; i < part + 8; ++i) bytes[i] = 0xFF;
    return bytes;
  };
  const std::vector<std::uint8_t> bad_message = cut_short(good, 4);
  // With both parts corrupted the expected error names the message, so the message is decoded
  // before the context.
  const std::vector<std::uint8_t> bad_both = cut_short(bad_message, 8 + m);
  const std::vector<std::uint8_t> bad_context = cut_short(good, 8 + m);
  // A segment count word of 0xFFFFFFFF, which wraps to zero segments in the
  // message library: eight 0xFF bytes as the context part, and a message part
  // whose first segment would otherwise be read as a struct.
  std::vector<std::uint8_t> wrapped_context(good.begin(), good.begin() + 4 + m);
  // Keeps the first length word and the message, then appends a context length of 8 followed by
  // eight 0xFF bytes.
  wrapped_context.insert(wrapped_context.end(), {8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // A length word of 24 followed by 24 bytes, then the context length and context copied unchanged
  // from good.
  std::vector<std::uint8_t> wrapped_message = {24, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0,
                                               0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  wrapped_message.insert(wrapped_message.end(), good.begin() + 4 + m, good.end());
  // The topic's closing NUL replaced by 0xFF: the message library's fault
  // quotes the raw byte.
  std::vector<std::uint8_t> unterminated_topic = good;
  {
    // The needle includes the NUL, so it matches the topic's terminator rather than some other
    // occurrence of the text; at[4] is that NUL.
    const std::string needle("echo\0", 5);
    auto at = std::search(unterminated_topic.begin(), unterminated_topic.end(), needle.begin(), needle.end());
    at[4] = 0xFF;
  }
  // Five bytes past the end of the context; this input is expected to reply normally, so bytes
  // after the context are ignored.
  std::vector<std::uint8_t> trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});

  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    ErrorCode code;
    std::string message_start;
  };
  // The "7 bytes" case shows that any buffer shorter than the two length words is refused before
  // either length is read.
  const Case cases[] = {
      {"7 bytes", std::vector<std::uint8_t>(7, 0), ErrorCode::InvalidMessage,
       "Input buffer too small for combined message+context"},
      {"8 zero bytes", std::vector<std::uint8_t>(8, 0), ErrorCode::Internal, "Failed to deserialize message: "},
      {"m=10 len=13", with_len(std::vector<std::uint8_t>(13, 0), 0, 10), ErrorCode::InvalidMessage,
       "Message length 10 exceeds buffer size 9"},
      {"m=10 len=16", with_len(std::vector<std::uint8_t>(16, 0), 0, 10), ErrorCode::InvalidMessage,
       "Buffer too small for context length"},
      {"m=10 c=20 len=30", with_len(with_len(std::vector<std::uint8_t>(30, 0), 0, 10), 14, 20),
       ErrorCode::InvalidMessage, "Context length 20 exceeds buffer size 12"},
      {"m huge", with_len(std::vector<std::uint8_t>(8, 0), 0, 0xFFFFFFFF), ErrorCode::InvalidMessage,
       "Message length 4294967295 exceeds buffer size 4"},
      {"bad message part", bad_message, ErrorCode::Internal, "Failed to deserialize message: "},
      {"bad message and context", bad_both, ErrorCode::Internal, "Failed to deserialize message: "},
      {"bad context part", bad_context, ErrorCode::Internal, "Failed to deserialize context: "},
      {"wrapped context count", wrapped_context, ErrorCode::Internal,
       "Failed to deserialize context: expected segmentCount < 512 [4294967296 < 512]; Message has too many segments."},
      {"wrapped message count", wrapped_message, ErrorCode::Internal,
       "Failed to deserialize message: expected segmentCount < 512 [4294967296 < 512]; Message has too many segments."},
      {"topic without its NUL", unterminated_topic, ErrorCode::Internal, "Failed to read topic: "},
  };
  for (const auto& c : cases) {
    const QorError e = error_of(module.handle_raw(c.input.data(), c.input.size()));
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_THAT(e.message, StartsWith(c.message_start)) << c.name;
    // Framing errors are built here and compared in full; decode errors carry the library's text
    // after the prefix, so only the start is checked for those.
    if (c.code == ErrorCode::InvalidMessage) {
      EXPECT_EQ(e.message, c.message_start) << c.name;
    }
  }
  // The byte the library quoted comes back as U+FFFD, so the host could read it.
  EXPECT_THAT(error_of(module.handle_raw(unterminated_topic.data(), unterminated_topic.size())).message,
              HasSubstr("\uFFFD"));
  // A null pointer with length 0 gets its own error instead of "too small", so the null check
  // comes before the size check.
  const QorError null_input = error_of(module.handle_raw(nullptr, 0));
  EXPECT_EQ(null_input, QorError(ErrorCode::InvalidMessage, "Null input pointer"));

  // The cast gives both addresses the same const pointer type, so the initializer list can be
  // deduced.
  for (const std::vector<std::uint8_t>* input : {&good, static_cast<const std::vector<std::uint8_t>*>(&trailing)}) {
    auto response = module.handle_raw(input->data(), input->size());
    ASSERT_TRUE(response.has_value());
    ASSERT_NE(response->get_if<Response::Reply>(), nullptr);
    EXPECT_EQ(response->get_if<Response::Reply>()->message.payload.as_string_view(), "hi");
  }
}

TEST(Boundary, HandleOutcomesAndPanics) {
  LoadedModule module;
  // A reply keeps every field of the message through both encodings.
  const Message request = Message("echo", Bytes(std::string_view("payload")))
                              .with_priority(MessagePriority::Critical)
                              .with_ttl(std::chrono::milliseconds(1500));
  // Priority, TTL and correlation id all survive encoding to the module and back in the reply.
  auto echoed = module.handle(request);
  ASSERT_TRUE(echoed.has_value());
  const Message& reply = echoed->get_if<Response::Reply>()->message;
  EXPECT_EQ(reply.priority, MessagePriority::Critical);
  EXPECT_EQ(reply.ttl_ms, 1500u);
  EXPECT_EQ(reply.correlation_id, request.correlation_id);

  // A module error travels unchanged; it prints nothing.
  std::string err;
  Result<Response> failed;
  // The error is compared whole, details and context included, and nothing reaches stderr.
  err = stderr_of([&] { failed = module.handle("fail"); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(error_of(failed), QorError(ErrorCode::NotFound, "nope").with_details("why").with_context("k", "v"));

  struct Case {
    const char* topic;
    const char* msg;
  };
  // Four kinds of panic; each prints one stderr line and becomes an Internal error with the same
  // fixed details. The panic-other case, whose panic carries no text, gets the generic message
  // instead.
  for (const Case& c : {Case{"panic-text", "handle exploded"}, Case{"panic-string", "owned text"},
                        Case{"panic-cstr", "static text"}, Case{"panic-other", "Module panicked with unknown error"}}) {
    Result<Response> r;
    err = stderr_of([&] { r = module.handle(c.topic); });
    EXPECT_EQ(err, std::string("[SDK FFI] Module panicked: ") + c.msg + "\n") << c.topic;
    const QorError e = error_of(r);
    EXPECT_EQ(e.code, ErrorCode::Internal) << c.topic;
    EXPECT_EQ(e.message, std::string("Module panicked: ") + c.msg) << c.topic;
    EXPECT_EQ(e.details, "The module panicked during message handling. This is a bug in the module.");
  }
  // The lock is usable after the panics, and the other variants cross too.
  EXPECT_EQ(module.handle("stream")->index(), 2u);
  EXPECT_EQ(module.handle("forward")->get_if<Response::Forward>()->target, "elsewhere");
  EXPECT_EQ(module.handle("deferred")->get_if<Response::Deferred>()->timeout_ms, 1500u);
}

// Whatever the module answers, the host can read the response: texts are made
// UTF-8 and a response past the host's read limit becomes an error that names
// its size. handle_raw decodes with the host's own reader.
TEST(Boundary, EveryResponseIsReadableByTheHost) {
  LoadedModule module;
  // 8388608 is 2^23; the expected text gives the limit in words.
  const std::string too_large = " words is larger than the host can read (8388608 words)";
  for (const char* topic : {"huge-reply", "huge-error"}) {
    const QorError e = error_of(module.handle(topic));
    EXPECT_EQ(e.code, ErrorCode::Internal) << topic;
    // Under 200 characters, so the error only names the size and carries none of the oversized
    // content.
    ASSERT_LT(e.message.size(), 200u) << topic;
    EXPECT_THAT(e.message, StartsWith("Response of ")) << topic;
    EXPECT_THAT(e.message, HasSubstr(too_large)) << topic;
  }

  // Invalid bytes become U+FFFD in the message, the details, and both a context key and its value.
  EXPECT_EQ(error_of(module.handle("bad-utf8")),
            QorError::internal("bad \uFFFD text").with_details("cut \uFFFD").with_context("\uFFFD", "v\uFFFD"));
  // No entry is lost to a repair: a valid key stays as it is, and repaired
  // keys that meet one already present take a suffix.
  EXPECT_EQ(error_of(module.handle("colliding-keys")).context,
            (std::map<std::string, std::string>{{"k\uFFFD", "valid"}, {"k\uFFFD#2", "second"}, {"k\uFFFD#3", "first"}}));
  // Many keys that repair to one text: every entry arrives, each repaired key
  // with the first suffix free when its turn comes, in a time linear in the
  // number of keys (searching each one's suffix from #2 takes seconds here).
  constexpr std::size_t n = 12000;
  // The bound is loose enough for slow machines but well below the time a search from #2 for each
  // key takes.
  const auto started = std::chrono::steady_clock::now();
  const auto many = error_of(module.handle("many-colliding-keys:" + std::to_string(n))).context;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The key whose value is "valid" arrives already ending in #3 and is kept as it is, so the
  // repaired key with value "2" finds #3 taken and moves to #4.
  const std::pair<std::string, std::string> firsts[] = {
      {"k\uFFFD", "0"}, {"k\uFFFD#2", "1"}, {"k\uFFFD#3", "valid"}, {"k\uFFFD#4", "2"}, {"k\uFFFD#5", "3"}};
  for (const auto& [key, value] : firsts) {
    const auto it = many.find(key);
    ASSERT_NE(it, many.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  // n repaired keys plus the one valid key.
  ASSERT_EQ(many.size(), n + 1);
  std::size_t misplaced = 0;
  // From value 2 on, value i sits at suffix i+2 because #3 is taken: i=2 goes to #4, i=11999 to
  // #12001.
  for (std::size_t i = 2; i < n; ++i) {
    const auto it = many.find("k\uFFFD#" + std::to_string(i + 2));
    misplaced += it == many.end() || it->second != std::to_string(i);
  }
  EXPECT_EQ(misplaced, 0u);

  Result<Response> panicked;
  (void)stderr_of([&] { panicked = module.handle("panic-bad-utf8"); });
  // Panic text is repaired the same way before it reaches the host.
  EXPECT_EQ(error_of(panicked).message, "Module panicked: exploded \uFFFD");
}

TEST(Boundary, MetadataAsJson) {
  LoadedModule module;
  const SdkResponseBuffer out = module.metadata_fn();
  ASSERT_NE(out.ptr, nullptr);
  // The exact text fixes field order and spacing as well as the values.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.ptr), out.len),
            R"({"name":"test-module","version":"1.0.0","description":"","author":"","runtime":"Native",)"
            R"("health_check":null,"tags":["test"]})");
  module.free_buffer(out.ptr, out.len);

  // The message arms a panic on the next metadata call.
  ASSERT_EQ(module.reply_text("set-metadata:panic"), "ok");
  SdkResponseBuffer none{};
  EXPECT_EQ(stderr_of([&] { none = module.metadata_fn(); }),
            "[SDK FFI] Module panicked during metadata: metadata exploded\n");
  // After a contained panic the buffer is null with length 0, so there is nothing to free.
  EXPECT_EQ(none.ptr, nullptr);
  EXPECT_EQ(none.len, 0u);
}

// Each "slow" reply holds a start and an end reading; with two threads calling at once, the two
// intervals must not overlap.
TEST(Boundary, HandleCallsAreSerialised) {
  LoadedModule module;
  std::string a, b;
  std::thread first([&] { a = module.reply_text("slow"); });
  std::thread second([&] { b = module.reply_text("slow"); });
  first.join();
  second.join();
  std::uint64_t a_start = 0, a_end = 0, b_start = 0, b_end = 0;
  std::istringstream(a) >> a_start >> a_end;
  std::istringstream(b) >> b_start >> b_end;
  ASSERT_GT(a_end, a_start);
  ASSERT_GT(b_end, b_start);
  // Touching ends are allowed: one call may start exactly as the other ends.
  EXPECT_TRUE(a_end <= b_start || b_end <= a_start) << a << " / " << b;
}

// No table is injected, so the module has no host runtime.
TEST(Boundary, WithoutHostRuntimeTasksEndWithOnReady) {
  LoadedModule module;
  ASSERT_EQ(module.init("ready-ticker"), 0);
  ASSERT_EQ(module.on_ready("ready-ticker"), 0);
  const std::string after_call = module.reply_text("ticks");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // The count stays the same 60 ms later, so the task started in on_ready ended when on_ready
  // returned.
  EXPECT_EQ(module.reply_text("ticks"), after_call);
}

TEST(Boundary, HostTableGivesServicesAndRuntime) {
  LoadedModule module;
  RuntimeHandle runtime = Runtime::create(2);
  const ServiceVTable table = host_table(&runtime);
  // A null table is refused; a real table is taken once and refused the second time.
  EXPECT_EQ(module.inject(nullptr), 1);
  EXPECT_EQ(module.inject(&table), 0);
  EXPECT_EQ(module.inject(&table), 1);

  // The reply shows services and runtime present and the config as JSON, with keys in sorted
  // order.
  ASSERT_EQ(module.init("ready-ticker", {{"snapshot_interval_secs", 30}, {"kv_sync_enabled", true}}), 0);
  EXPECT_EQ(module.reply_text("state"),
            R"(services|runtime|{"kv_sync_enabled":true,"snapshot_interval_secs":30}|1)");
  ASSERT_EQ(module.on_ready("ready-ticker"), 0);
  // On the host's runtime the task outlives on ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for at least three ticks, giving up after ten seconds so a stalled task fails
  // instead of hanging.
  while (std::stoi(module.reply_text("ticks")) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(std::stoi(module.reply_text("ticks")), 3);
  // The module shuts down before the runtime it was given.
  EXPECT_EQ(module.shutdown(), 0);
  runtime->shutdown();
}

TEST(Boundary, OnReadyOnAHostWorkerIsRefusedAsAPanic) {
  LoadedModule module;
  RuntimeHandle runtime = Runtime::create(1);
  const ServiceVTable table = host_table(&runtime);
  ASSERT_EQ(module.inject(&table), 0);
  std::int32_t code = -1;
  std::string err;
  // The coroutine runs on the runtime's worker; join() waits for it, so code and err are read only
  // after the worker has written them.
  runtime->spawn([&]() -> asio::awaitable<void> {
           err = stderr_of([&] { code = module.on_ready("fine"); });
           co_return;
         }())
      .join();
  // A call from a host worker ends with the panic code and the panic line, not an error code.
  EXPECT_EQ(code, 2);
  EXPECT_THAT(err, StartsWith("[SDK FFI] Module panicked during on_ready: "));
  runtime->shutdown();
}
