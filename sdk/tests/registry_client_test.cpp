// The host-backed module-registry client against the in-process fake host:
// the requests it sends byte for byte, and how it reads its two kinds of
// reply (JSON for find_by_tag and get_module, Cap'n Proto for the rest).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <qor/wire/ipc_services.capnp.h>

#include "qor/sdk/ffi_clients.hpp"
#include "qor/sdk/module_info.hpp"
#include "qor/sdk/runtime.hpp"
#include "support/client_test.hpp"
#include "support/fake_host.hpp"

using namespace qor::sdk;
using namespace qor::sdk::testing;
namespace ipc = qor::wire::ipc;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// ---------------------------------------------------------------------------
// Results as text, so that tables of cases can state what they expect.

std::string show(const std::string& s) { return '"' + s + '"'; }
// Every result type is turned into text in one format so that tables can compare whole results as
// strings; strings are quoted without escaping, and list elements are separated by ", ".
std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
  return out + "]";
}
std::string show(const ModuleInfo& m) {
  // The comparisons cover name, version, tags and the three capability lists.
  return "ModuleInfo(" + show(m.name) + " " + show(m.version) + " tags=" + show(m.tags) +
         " provides=" + show(m.capabilities.provides) + " consumes=" + show(m.capabilities.consumes) +
         " events=" + show(m.capabilities.events) + ")";
}
std::string show(const std::vector<ModuleInfo>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
  return out + "]";
}
// Compact JSON, so the member order is part of what is compared.
std::string show(const nlohmann::json& j) { return j.dump(); }
template <class T>
std::string show(const std::optional<T>& o) {
  // An empty optional prints as none, which is how "not found" appears in the tables.
  return o ? show(*o) : "none";
}

template <class T>
Outcome outcome_of(Task<T> task) {
  // The task is run to completion on the shared client runtime; a failed Result passes its
  // QorError to fail, and a success becomes its show text.
  auto result = client_runtime()->block_on(std::move(task));
  if (!result) return fail(std::move(result.error()));
  return show(*result);
}

// ---------------------------------------------------------------------------
// Replies, built as a host would build them.

std::vector<std::uint8_t> json(std::string_view text) { return {text.begin(), text.end()}; }


// Single spaces are skipped and every other two characters are parsed as one base-16 byte, so
// tables may group bytes freely; "0a 01", for example, yields {10, 1}.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
// The output is lowercase pairs with " | " before every eighth byte, so a failed comparison shows
// which 8-byte word differs.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += (i % 8 == 0) ? " | " : " ";
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// The literal is split so that the \xFF escape ends there; otherwise the hex letters a, b and c
// would be read as more hex digits of that escape.
constexpr std::string_view k_bad_text = "\xFF" "abc";
// This is the text expected after "Invalid UTF-8: " when the client checks k_bad_text.
constexpr std::string_view k_bad_sequence = "invalid utf-8 sequence of 1 bytes from index 0";

// One record in object form; it has no consumes or events, and k_record_shown prints both as empty
// lists.
const std::string k_record =
    R"({"name":"metrics","version":"2.0.6","tags":["obs","core"],"capabilities":{"provides":["metrics.query"]}})";
const std::string k_record_shown =
    R"(ModuleInfo("metrics" "2.0.6" tags=["obs", "core"] provides=["metrics.query"] consumes=[] events=[]))";

// ---------------------------------------------------------------------------

class RegistryClient : public ClientTest {
 protected:
  // Op pairs a registry method name with a lambda that calls the matching client method and turns
  // its result into an Outcome.
  struct Op {
    std::string method;
    std::function<Outcome(std::string_view)> call;  // the argument is ignored by list_modules
  };

  std::vector<Op> all_ops() {
    // Each lambda captures this, so an Op can only be used while its fixture lives, and every Op
    // drives the same client.
    return {
        {"find_by_tag", [this](std::string_view a) { return outcome_of(client.find_by_tag(a)); }},
        {"get_module", [this](std::string_view a) { return outcome_of(client.get_module(a)); }},
        {"list_modules", [this](std::string_view) { return outcome_of(client.list_modules()); }},
        {"find_providers", [this](std::string_view a) { return outcome_of(client.find_providers(a)); }},
        {"get_metadata", [this](std::string_view a) { return outcome_of(client.get_metadata(a)); }},
        {"get_capabilities", [this](std::string_view a) { return outcome_of(client.get_capabilities(a)); }},
    };
  }
  std::vector<Op> text_ops() {
    // text_ops are the five methods that take a text argument.
    auto ops = all_ops();
    std::erase_if(ops, [](const Op& op) { return op.method == "list_modules"; });
    return ops;
  }
  std::vector<Op> capnp_ops() {
    // capnp_ops are the four methods whose replies are decoded as Cap'n Proto rather than JSON.
    auto ops = all_ops();
    std::erase_if(ops, [](const Op& op) { return op.method == "find_by_tag" || op.method == "get_module"; });
    return ops;
  }
  Op op(std::string_view method) {
    for (auto& o : all_ops())
      if (o.method == method) return o;
    // An unknown name records a test failure and returns an Op whose call is an empty
    // std::function, which throws std::bad_function_call if it is invoked.
    ADD_FAILURE() << "no operation " << method;
    return {};
  }

  // Runs one operation against one scripted reply; checks it made exactly its one call.
  Outcome run_against(const Op& o, FakeReply fake, std::string_view argument = "m") {
    // The argument is captured by reference and read only inside the call; the default "m" serves
    // cases where its value does not matter.
    return run_scripted("registry", o.method, std::move(fake), [&] { return o.call(argument); });
  }
  Outcome run_against(const Op& o, std::vector<std::uint8_t> bytes) {
    // Raw bytes are sent as a successful host reply.
    return run_against(o, FakeReply::ok(std::move(bytes)));
  }

  // One client per fixture instance; the ops send its calls to the fixture's host.
  FfiModuleRegistryClient client;
};

// ---------------------------------------------------------------------------
// Requests

// The five one-text requests share one wire shape, whether they are built from
// a record or as a bare struct: root pointer, a struct of one pointer, then the
// text with its NUL, padded to whole words.
TEST_F(RegistryClient, OneTextRequestsAreExactBytes) {
  const struct {
    std::string_view argument;
    std::string_view hex;
  } cases[] = {
      {"abc",
       "00 00 00 00 03 00 00 00  00 00 00 00 00 00 01 00  01 00 00 00 22 00 00 00  61 62 63 00 00 00 00 00"},
      // Empty: a text of the NUL alone, never a null pointer.
      {"",
       "00 00 00 00 03 00 00 00  00 00 00 00 00 00 01 00  01 00 00 00 0a 00 00 00  00 00 00 00 00 00 00 00"},
      // Seven bytes and the NUL fill one word exactly; eight need a second.
      {"abcdefg",
       "00 00 00 00 03 00 00 00  00 00 00 00 00 00 01 00  01 00 00 00 42 00 00 00  61 62 63 64 65 66 67 00"},
      {"abcdefgh",
       "00 00 00 00 04 00 00 00  00 00 00 00 00 00 01 00  01 00 00 00 4a 00 00 00  61 62 63 64 65 66 67 68 "
       "00 00 00 00 00 00 00 00"},
      // Sent as given: not UTF-8, an embedded NUL, nothing checked or cut.
      {std::string_view("\xFF\0z", 3),
       "00 00 00 00 03 00 00 00  00 00 00 00 00 00 01 00  01 00 00 00 22 00 00 00  ff 00 7a 00 00 00 00 00"},
  };
  // Every text method is tried with every case; the host answers with an error because only the
  // request is checked, and reset clears the previous round so calls() holds only this one.
  for (const auto& o : text_ops()) {
    for (const auto& c : cases) {
      host.reset();
      host.reply("registry", o.method, FakeReply::error(1, "unused"));
      o.call(c.argument);
      const auto calls = host.calls();
      ASSERT_EQ(calls.size(), 1u) << o.method;
      EXPECT_EQ(calls[0].service, "registry");
      EXPECT_EQ(calls[0].method, o.method);
      // The two sides are compared after to_hex so that the table's spacing does not matter; the
      // argument's size names the case, since the argument may hold unprintable bytes.
      EXPECT_EQ(to_hex(calls[0].request), to_hex(from_hex(c.hex))) << o.method << " " << c.argument.size() << " bytes";
    }
  }
}

TEST_F(RegistryClient, ListModulesSendsTheEmptyStruct) {
  host.reply("registry", "list_modules", FakeReply::error(1, "unused"));
  (void)outcome_of(client.list_modules());
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "list_modules");
  // One segment of one word: the root pointer of an empty struct, offset -1.
  EXPECT_EQ(to_hex(calls[0].request), to_hex(from_hex("00 00 00 00 01 00 00 00  fc ff ff ff 00 00 00 00")));
}

// One byte past what a Cap'n Proto text holds. The bytes are mapped but never
// touched, so this costs address space only.
TEST_F(RegistryClient, ArgumentTooLongForATextFailsWithoutCallingTheHost) {
  // 1 << 29 is 536870912, so the argument is 536870911 bytes long, and the error message must
  // quote that number.
  constexpr std::size_t too_long = (std::size_t{1} << 29) - 1;
#if defined(_WIN32)
  void* pages = ::VirtualAlloc(nullptr, too_long, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
  ASSERT_NE(pages, nullptr);
#else
  void* pages = ::mmap(nullptr, too_long, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // If the mapping fails, the test stops before a view over it is built.
  ASSERT_NE(pages, MAP_FAILED);
#endif
  const std::string_view argument(static_cast<const char*>(pages), too_long);
  for (const auto& o : text_ops()) {
    host.reset();
    // The call must fail before it reaches the host: call_count stays zero, and the message names
    // both the method and the length.
    const Outcome out = o.call(argument);
    ASSERT_FALSE(out.has_value()) << o.method << ": " << *out;
    EXPECT_EQ(out.error().code, ErrorCode::Internal) << o.method;
    EXPECT_THAT(out.error().message, HasSubstr(o.method)) << o.method;
    EXPECT_THAT(out.error().message, HasSubstr("536870911 bytes")) << o.method;
    EXPECT_EQ(host.call_count(), 0u) << o.method;
  }
#if defined(_WIN32)
  ::VirtualFree(pages, 0, MEM_RELEASE);
#else
  ::munmap(pages, too_long);
#endif
}

// ---------------------------------------------------------------------------
// What all six share

TEST_F(RegistryClient, HostFailureIsPassedOnUnchangedAndNotRetried) {
  // Each of the six methods gets a host error; the result must equal internal("FFI service call
  // failed: " plus the host's text), and the host's code 5 is not part of that message.
  for (const auto& o : all_ops()) {
    const Outcome out = run_against(o, FakeReply::error(5, "registry down"));
    ASSERT_FALSE(out.has_value()) << o.method << ": " << *out;
    EXPECT_EQ(out.error(), QorError::internal("FFI service call failed: registry down")) << o.method;
  }
}

// A host that answers code 0 with no bytes: "nothing" for four operations,
// an undecodable message for the two that always expect a list.
TEST_F(RegistryClient, ZeroByteReplies) {
  // Two kinds of empty reply are tried, FakeReply::empty() and one with zero_length_pointer set,
  // and each case must give the same result for both.
  FakeReply zero_length_pointer;
  zero_length_pointer.zero_length_pointer = true;
  const struct {
    std::string_view method;
    std::string expected;  // the value shown, or the start of the error message
    bool fails;
  } cases[] = {
      {"find_by_tag", "[]", false},
      {"get_module", "none", false},
      {"get_metadata", "none", false},
      {"get_capabilities", "none", false},
      {"list_modules", "Cap'n Proto deserialization failed: ", true},
      {"find_providers", "Cap'n Proto deserialization failed: ", true},
  };
  // The optional results read zero bytes as none and find_by_tag reads them as an empty list,
  // while list_modules and find_providers try to decode an empty message and fail.
  for (const auto& c : cases) {
    for (const auto& fake : {FakeReply::empty(), zero_length_pointer}) {
      const Outcome out = run_against(op(c.method), fake);
      if (c.fails) {
        ASSERT_FALSE(out.has_value()) << c.method << ": " << *out;
        EXPECT_EQ(out.error().code, ErrorCode::Internal);
        EXPECT_THAT(out.error().message, StartsWith(c.expected)) << c.method;
      } else {
        EXPECT_EQ(describe(out), c.expected) << c.method;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// JSON replies: find_by_tag and get_module

TEST_F(RegistryClient, JsonReplies) {
  // describe shows a failure as "error: " followed by the QorError text, so this prefix covers
  // both the code and the start of the message, before the parser's own text with line and column.
  const std::string json_fault = "error: [Internal] JSON deserialization failed: ";
  // A record may be an object or an array of its fields in order (name, version, tags,
  // capabilities); the array form's [["p"]] fills provides with "p" and leaves consumes and events
  // empty.
  const struct {
    std::string_view method;
    std::string reply;
    std::string expected;
  } cases[] = {
      {"find_by_tag", "[]", "[]"},
      {"find_by_tag", " [ ]\r\n", "[]"},
      // The host's order is kept; nothing is sorted or merged.
      {"find_by_tag",
       R"([{"name":"b","version":"1","tags":[],"capabilities":{}},)"
       R"(["a","2",["x","x"],[["p"]]]])",
       R"([ModuleInfo("b" "1" tags=[] provides=[] consumes=[] events=[]), )"
       R"(ModuleInfo("a" "2" tags=["x", "x"] provides=["p"] consumes=[] events=[])])"},
      {"find_by_tag", "null", json_fault + "invalid type: null, expected a sequence at line 1 column 4"},
      {"find_by_tag", k_record, json_fault + "invalid type: map, expected a sequence at line 1 column 0"},
      // The first bad record fails the whole list.
      {"find_by_tag", "[" + k_record + R"(,{"name":"x"}])",
       json_fault + "missing field `version` at line 1 column 118"},
      {"get_module", k_record, k_record_shown},
      {"get_module", k_record + "\n", k_record_shown},
      {"get_module", R"(["m","1",[],[]])", R"(ModuleInfo("m" "1" tags=[] provides=[] consumes=[] events=[]))"},
      {"get_module", " ", json_fault + "EOF while parsing a value at line 1 column 1"},
      // Only a zero-byte reply means "none".
      {"get_module", "null", json_fault + "invalid type: null, expected struct ModuleInfo at line 1 column 4"},
      {"get_module", k_record + k_record, json_fault + "trailing characters at line 1 column 105"},
      {"get_module", "[" + k_record + "]",
       json_fault + "invalid type: map, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // JSON replies are sent as the raw bytes of the text, with no framing.
    const Outcome out = run_against(op(c.method), json(c.reply));
    EXPECT_EQ(describe(out), c.expected) << c.method << " on " << c.reply;
    if (!out) {
      // A JSON failure carries only its message, with no details or context.
      EXPECT_TRUE(out.error().details.empty());
      EXPECT_TRUE(out.error().context.empty());
    }
  }
}

// A Cap'n Proto message is never what these two decode.
TEST_F(RegistryClient, JsonMethodsDoNotDecodeCapnProto) {
  // A well-formed Cap'n Proto reply with only a name set; both JSON methods must still fail with
  // the JSON prefix.
  const auto metadata = reply<ipc::RegistryGetMetadataResponse>([](auto r) { r.setName("m"); });
  for (std::string_view method : {"find_by_tag", "get_module"}) {
    const Outcome out = run_against(op(method), metadata);
    ASSERT_FALSE(out.has_value()) << method << ": " << *out;
    EXPECT_EQ(out.error().code, ErrorCode::Internal);
    EXPECT_THAT(out.error().message, StartsWith("JSON deserialization failed: ")) << method;
  }
}

// ---------------------------------------------------------------------------
// Cap'n Proto replies: the other four

TEST_F(RegistryClient, CapnProtoReplies) {
  const auto caps = [](std::vector<std::string_view> provides, std::vector<std::string_view> requires_list) {
    return reply<ipc::RegistryGetCapabilitiesResponse>([&](auto r) {
      // The two lists are written directly into pointers 0 and 1 of the response struct, so the
      // cases state the layout by index rather than through generated setters.
      put_texts(capnp::toAny(r).getPointerSection()[0], provides);
      put_texts(capnp::toAny(r).getPointerSection()[1], requires_list);
    });
  };
  const struct {
    const char* name;
    std::string_view method;
    std::vector<std::uint8_t> reply;
    std::string expected;
  } cases[] = {
      // Host order, duplicates kept.
      {"modules", "list_modules",
       reply<ipc::RegistryListModulesResponse>([](auto r) {
         // Host order, an empty string and a repeated name all survive decoding.
         put_texts(capnp::toAny(r).getPointerSection()[0], {"b", "a", "b", ""});
       }),
       R"(["b", "a", "b", ""])"},
      {"providers", "find_providers",
       reply<ipc::RegistryFindProvidersResponse>([](auto r) {
         put_texts(capnp::toAny(r).getPointerSection()[0], {"z.metrics", "a.metrics", "z.metrics"});
       }),
       R"(["z.metrics", "a.metrics", "z.metrics"])"},
      {"null list", "list_modules", empty_struct(), "[]"},
      {"null list", "find_providers", empty_struct(), "[]"},
      {"whole record", "get_metadata",
       reply<ipc::RegistryGetMetadataResponse>([](auto r) {
         r.setName("metrics");
         r.setVersion("2.0.6");
         // Pointer 2 of the metadata response holds the tags; the duplicate "obs" is kept.
         put_texts(capnp::toAny(r).getPointerSection()[2], {"obs", "obs"});
       }),
       R"(ModuleInfo("metrics" "2.0.6" tags=["obs", "obs"] provides=[] consumes=[] events=[]))"},
      // Written against a shorter record: the missing pointers read as empty.
      {"name only", "get_metadata", any_struct(0, 1, [](auto s) { put_text(s.getPointerSection()[0], "metrics"); }),
       R"(ModuleInfo("metrics" "" tags=[] provides=[] consumes=[] events=[]))"},
      {"no pointers", "get_metadata", empty_struct(),
       R"(ModuleInfo("" "" tags=[] provides=[] consumes=[] events=[]))"},
      {"both lists", "get_capabilities", caps({"metrics.query", "metrics.scrape"}, {"kvstore"}),
       R"({"provides":["metrics.query","metrics.scrape"],"requires":["kvstore"]})"},
      {"two empty lists", "get_capabilities", caps({}, {}), R"({"provides":[],"requires":[]})"},
      {"requires only", "get_capabilities",
       any_struct(0, 2, [](auto s) { put_texts(s.getPointerSection()[1], {"b", "a"}); }),
       R"({"provides":[],"requires":["b","a"]})"},
      {"provides only, short struct", "get_capabilities",
       any_struct(0, 1, [](auto s) { put_texts(s.getPointerSection()[0], {"p"}); }),
       R"({"provides":["p"],"requires":[]})"},
      {"no pointers", "get_capabilities", empty_struct(), R"({"provides":[],"requires":[]})"},
  };
  for (const auto& c : cases) {
    // get_capabilities shows as compact JSON with provides before requires; the other methods show
    // through the show overloads above.
    const Outcome out = run_against(op(c.method), c.reply);
    EXPECT_EQ(describe(out), c.expected) << c.method << ", " << c.name;
  }
}

// The capabilities value is a JSON object whether or not it is printed.
TEST_F(RegistryClient, CapabilitiesAreAnObjectOfTwoStringArrays) {
  // The struct has two pointers and only pointer 0 is filled, yet the value still has both
  // members, requires being an empty array.
  host.reply("registry", "get_capabilities", FakeReply::ok(any_struct(0, 2, [](auto s) {
               put_texts(s.getPointerSection()[0], {"a"});
             })));
  const auto caps = client_runtime()->block_on(client.get_capabilities("m"));
  ASSERT_TRUE(caps.has_value()) << caps.error().to_string();
  ASSERT_TRUE(caps->has_value());
  // caps is a Result holding an optional JSON value; the double dereference reaches the JSON
  // itself.
  const nlohmann::json& value = **caps;
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.size(), 2u);
  EXPECT_EQ(value.at("provides"), nlohmann::json::array({"a"}));
  EXPECT_TRUE(value.at("requires").is_array());
  EXPECT_TRUE(value.at("requires").empty());
}

TEST_F(RegistryClient, UnreadableCapnProtoReplies) {
  capnp::MallocMessageBuilder list_root;
  // This message is properly framed but its root is a list rather than a struct, so it fails at
  // reading, not at deserialization.
  list_root.initRoot<capnp::AnyPointer>().initAs<capnp::List<capnp::Text>>(1);
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::string prefix;
  } replies[] = {
      {"three bytes", {1, 2, 3}, "Cap'n Proto deserialization failed: "},
      // The framing announces two words; one follows.
      {"cut short", from_hex("00 00 00 00 02 00 00 00  00 00 00 00 00 00 01 00"),
       "Cap'n Proto deserialization failed: "},
      {"root is a list", to_bytes(list_root), "Cap'n Proto read failed: "},
  };
  // The prefix separates a framing failure ("deserialization failed") from a root of the wrong
  // kind ("read failed").
  for (const auto& o : capnp_ops()) {
    for (const auto& r : replies) {
      const Outcome out = run_against(o, r.reply);
      ASSERT_FALSE(out.has_value()) << o.method << ", " << r.name << ": " << *out;
      EXPECT_EQ(out.error().code, ErrorCode::Internal);
      EXPECT_THAT(out.error().message, StartsWith(r.prefix)) << o.method << ", " << r.name;
    }
  }
}

// A field that cannot be read as its type fails with the library's text
// alone; a text that is not UTF-8 with "Invalid UTF-8: ". Fields are read in
// a fixed order, so where both faults are present the order decides.
TEST_F(RegistryClient, FieldFaults) {
  // This is the full message each case below expects when a text field holds k_bad_text.
  const std::string utf8_fault = "Invalid UTF-8: " + std::string(k_bad_sequence);
  const std::string library_text = "(library text)";
  // Pointer 0 of a one-pointer root runs past the end of the segment.
  const auto out_of_bounds =
      from_hex("00 00 00 00 02 00 00 00  00 00 00 00 00 00 01 00  91 01 00 00 22 00 00 00");
  const struct {
    const char* name;
    std::string_view method;
    std::vector<std::uint8_t> reply;
    std::string expected;  // the whole message, or library_text for the library's own
  } cases[] = {
      {"bad element", "list_modules",
       any_struct(0, 1, [](auto s) { put_texts(s.getPointerSection()[0], {"good", k_bad_text}); }), utf8_fault},
      {"bad element", "find_providers",
       any_struct(0, 1, [](auto s) { put_texts(s.getPointerSection()[0], {"good", k_bad_text}); }), utf8_fault},
      {"cut-off element", "find_providers",
       any_struct(0, 1, [](auto s) { put_texts(s.getPointerSection()[0], {"ab\xE2\x82"}); }),
       "Invalid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"bad tag", "get_metadata",
       any_struct(0, 3, [](auto s) { put_texts(s.getPointerSection()[2], {"ok", k_bad_text}); }), utf8_fault},
      {"bad provides", "get_capabilities",
       any_struct(0, 2, [](auto s) { put_texts(s.getPointerSection()[0], {k_bad_text}); }), utf8_fault},
      {"bad requires", "get_capabilities",
       any_struct(0, 2, [](auto s) {
         // provides is valid, so the failure can only come from the requires list.
         put_texts(s.getPointerSection()[0], {"ok"});
         put_texts(s.getPointerSection()[1], {k_bad_text});
       }),
       utf8_fault},
      {"list is a struct", "list_modules", any_struct(0, 1, [](auto s) { put_wrong_kind(s.getPointerSection()[0]); }),
       library_text},
      {"list is a struct", "find_providers", any_struct(0, 1, [](auto s) { put_wrong_kind(s.getPointerSection()[0]); }),
       library_text},
      {"out of bounds", "list_modules", out_of_bounds, library_text},
      {"out of bounds", "get_metadata", out_of_bounds, library_text},
      {"element is a struct", "list_modules",
       any_struct(0, 1,
                  [](auto s) {
                    // This is a list of pointers whose element 1 is a struct instead of text;
                    // element 0 reads as valid, so the failure comes from reading element 1 and
                    // carries the library's own text.
                    auto list = s.getPointerSection()[0]
                                    .initAsAnyList(capnp::ElementSize::POINTER, 2)
                                    .template as<capnp::List<capnp::AnyPointer>>();
                    put_text(list[0], "ok");
                    put_wrong_kind(list[1]);
                  }),
       library_text},
      {"version is a struct", "get_metadata", any_struct(0, 3, [](auto s) {
         put_text(s.getPointerSection()[0], "m");
         put_wrong_kind(s.getPointerSection()[1]);
       }),
       library_text},
      // name is read, checked and copied before version is looked at...
      {"bad name, broken version", "get_metadata", any_struct(0, 3, [](auto s) {
         // name holds bad text and version is the wrong kind; the UTF-8 fault wins because name is
         // checked before version's pointer is read.
         put_text(s.getPointerSection()[0], k_bad_text);
         put_wrong_kind(s.getPointerSection()[1]);
       }),
       utf8_fault},
      {"bad version, broken tags", "get_metadata", any_struct(0, 3, [](auto s) {
         // In the same way, version is checked before the broken tags pointer is read.
         put_text(s.getPointerSection()[1], k_bad_text);
         put_wrong_kind(s.getPointerSection()[2]);
       }),
       utf8_fault},
      // ...while both capability lists are located before any element is read.
      {"bad provides, broken requires", "get_capabilities", any_struct(0, 2, [](auto s) {
         // provides has a bad element and requires is the wrong kind; here the library's text
         // wins, because the requires list is located before any element of provides is checked.
         put_texts(s.getPointerSection()[0], {k_bad_text});
         put_wrong_kind(s.getPointerSection()[1]);
       }),
       library_text},
  };
  for (const auto& c : cases) {
    const Outcome out = run_against(op(c.method), c.reply);
    ASSERT_FALSE(out.has_value()) << c.method << ", " << c.name << ": " << *out;
    EXPECT_EQ(out.error().code, ErrorCode::Internal);
    EXPECT_TRUE(out.error().details.empty());
    EXPECT_TRUE(out.error().context.empty());
    // For library faults only the absence of the client's own prefixes is checked, since the
    // wording comes from Cap'n Proto.
    if (c.expected == library_text) {
      EXPECT_FALSE(out.error().message.empty()) << c.method << ", " << c.name;
      EXPECT_THAT(out.error().message, Not(StartsWith("Cap'n Proto"))) << c.method << ", " << c.name;
      EXPECT_THAT(out.error().message, Not(StartsWith("Invalid UTF-8"))) << c.method << ", " << c.name;
    } else {
      EXPECT_EQ(out.error().message, c.expected) << c.method << ", " << c.name;
    }
  }
}

// Many operations at once on one client: each gets the reply to its own request.
TEST_F(RegistryClient, ConcurrentOperationsEachGetTheirOwnReply) {
  // The handler answers each call with the module id it received as the name, so a reply delivered
  // to the wrong request would show a different id.
  host.on("registry", "get_metadata", [](const RecordedCall& call) {
    auto request = call;
    const auto id = request.root<ipc::RegistryGetMetadataRequest>().getModuleId();
    const std::string name(id.begin(), id.size());
    return FakeReply::ok(reply<ipc::RegistryGetMetadataResponse>([&](auto r) { r.setName(name); }));
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back("module-" + std::to_string(i));
  std::vector<TaskHandle<Result<std::optional<ModuleInfo>>>> tasks;
  // All 16 tasks are spawned before any is joined, so their requests can be in flight together on
  // the one client.
  for (const auto& id : ids) tasks.push_back(client_runtime()->spawn(client.get_metadata(id)));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto joined = tasks[i].join();
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value()) << joined->error().to_string();
    // Only the name is set in each reply, so the expected record is the id as name with every
    // other member empty.
    EXPECT_EQ(show(**joined), show(std::optional<ModuleInfo>(ModuleInfo{ids[i], "", {}, {}})));
  }
  // One host call per task: no request was merged, dropped or repeated.
  EXPECT_EQ(host.call_count(), ids.size());
}

}  // namespace
