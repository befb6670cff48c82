// Records to and from their Cap'n Proto wire form, both sides of the boundary.
//
// Well-formed inputs are built with the generated builders. Where the point is
// a struct of an unusual shape (a short data or pointer section) or a field
// holding a pointer of the wrong kind, the struct is laid out through
// capnp::AnyStruct instead.

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/io.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "conversions/wire_conversions.hpp"
#include "qor/sdk/host_call.hpp"

namespace {

using namespace qor::sdk;
namespace w = qor::wire;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// ---------------------------------------------------------------------------
// Helpers.

constexpr const char* k_bad_utf8 = "a\xff";  // one stray byte at index 1
// The library's own description of the fault in k_bad_utf8. Every expected UTF-8 failure below is
// "Invalid UTF-8 in <label>: " followed by this text, so a change in how the label is joined shows
// up in every case at once.
constexpr const char* k_bad_utf8_text = "invalid utf-8 sequence of 1 bytes from index 1";

// Builds the text Cap'n Proto gives when a stored enum value or union discriminant lies past the
// schema. For example, out_of_schema(12) yields "... 12 was not present in the schema." The tests
// append it after the conversion's own prefix, such as "Failed to read error code: ".
std::string out_of_schema(int n) {
  return "Enum value or union discriminant " + std::to_string(n) + " was not present in the schema.";
}

// Views the string's bytes with an explicit size, so embedded NULs are kept. Nothing is copied, so
// the string must outlive the reader; every caller passes a value that lives through the setter
// call that copies it into the message.
capnp::Text::Reader text(const std::string& s) { return {s.data(), s.size()}; }

// The message of a failed conversion, after checking that it has the shape
// every conversion failure has.
template <class T>
std::string failure(const Result<T>& result) {
  // A success becomes a sentinel string rather than a call to error(), so an equality check
  // against the expected message fails and prints instead of crashing.
  if (result.has_value()) return "<succeeded>";
  // Every conversion failure must be Internal and carry only a message. Streaming the message
  // makes a wrong code or stray details show which failure produced it.
  EXPECT_EQ(result.error().code, ErrorCode::Internal) << result.error().message;
  EXPECT_TRUE(result.error().details.empty()) << result.error().message;
  EXPECT_TRUE(result.error().context.empty()) << result.error().message;
  return result.error().message;
}

// A failure that Cap'n Proto itself described: our prefix, then its own
// description, without the source location that what() would carry.
testing::Matcher<std::string> library_fault(const std::string& prefix) {
  // The size check rejects a bare prefix with nothing after it. The ".c++" check rejects text that
  // still holds the library's source file name, which a raw exception description would include,
  // as the hand-made exception in the ReadText test does.
  return AllOf(StartsWith(prefix), testing::SizeIs(testing::Gt(prefix.size())), Not(HasSubstr(".c++")));
}

// One scratch message per test; its root is either a generated struct or a
// raw struct of a chosen shape.
class Scratch {
 public:
  // Replaces the root with a fresh generated struct of type T, with every field at its default.
  template <class T>
  typename T::Builder init() {
    return message_.initRoot<T>();
  }
  // Lays out the root with exactly data_words 64-bit words and `pointers` pointer slots. Any field
  // placed beyond either section then falls outside the struct, and readers must return that
  // field's default.
  capnp::AnyStruct::Builder raw(unsigned data_words, unsigned pointers) {
    return message_.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers);
  }
  template <class T>
  typename T::Reader read() {
    // Reads the root through AnyPointer as T, whatever shape it was built with, so a raw struct
    // can be viewed as a w::Message, w::Response and so on.
    return message_.getRoot<capnp::AnyPointer>().asReader().getAs<T>();
  }

 private:
  // Owns every segment. Builders and readers taken from a Scratch are only valid while it lives,
  // which the copy test relies on by destroying it early.
  capnp::MallocMessageBuilder message_;
};

template <class B>
capnp::AnyStruct::Builder any(B builder) {
  // Re-views a generated builder as an untyped struct over the same storage, so a test can
  // overwrite data bits or pointer slots that the generated setters would never allow.
  return capnp::AnyStruct::Builder(kj::mv(builder));
}

// Writes a 16-bit value little-endian at a bit offset, which must be a multiple of 8 and lie
// inside the data section. For example, bit 32 writes bytes 4 and 5. The value is stored as is,
// with no schema default XOR applied.
void put16(capnp::AnyStruct::Builder s, unsigned bit, std::uint16_t v) {
  auto data = s.getDataSection();
  data[bit / 8] = static_cast<kj::byte>(v & 0xff);
  data[bit / 8 + 1] = static_cast<kj::byte>(v >> 8);
}

// Writes all eight bytes of a 64-bit value. For example, bit 64 fills bytes 8 to 15, the struct's
// second data word, which is where Message keeps ttl_ms.
void put64(capnp::AnyStruct::Builder s, unsigned bit, std::uint64_t v) {
  auto data = s.getDataSection();
  for (unsigned i = 0; i < 8; ++i) data[bit / 8 + i] = static_cast<kj::byte>(v >> (8 * i));
}

// Returns the raw stored bits, before the XOR with the field's default that generated getters
// apply, so tests can check exactly what a writer put on the wire.
std::uint16_t get16(capnp::AnyStruct::Reader s, unsigned bit) {
  auto data = s.getDataSection();
  return static_cast<std::uint16_t>(data[bit / 8] | data[bit / 8 + 1] << 8);
}

// Pointer values of the wrong kind for a field.
void put_struct(capnp::AnyStruct::Builder s, unsigned pointer) { s.getPointerSection()[pointer].initAsAnyStruct(1, 0); }
// Puts text into a slot whose field expects a struct or a list of structs, giving a pointer of the
// wrong kind for that field.
void put_text(capnp::AnyStruct::Builder s, unsigned pointer, const std::string& value) {
  s.getPointerSection()[pointer].setAs<capnp::Text>(text(value));
}
// A List(Text) whose one element is a list of pointers, not text.
void put_text_list_with_bad_element(capnp::AnyStruct::Builder s, unsigned pointer) {
  // Typing the outer list as List(List(Text)) makes element 0 a one-element pointer list. A reader
  // expecting each element to be text therefore meets a list and fails on that element, not on the
  // list itself.
  s.getPointerSection()[pointer].initAs<capnp::List<capnp::List<capnp::Text>>>(1).init(0, 1);
}

// Every field is away from its default. The payload holds zero and 0xff bytes, ttl_ms is at the
// uint64 maximum and the priority is not Normal, so a round trip that dropped, truncated or
// narrowed any field would compare unequal.
Message full_message() {
  Message m;
  m.topic = "metrics.query.current";
  m.payload = Bytes(std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0x00});
  m.priority = MessagePriority::Critical;
  m.ttl_ms = std::numeric_limits<std::uint64_t>::max();
  m.correlation_id = "c0ffee";
  return m;
}

// ---------------------------------------------------------------------------
// Text fields.

TEST(ReadText, CopiesValidTextIncludingEmbeddedNul) {
  // Five bytes: an embedded NUL and a two-byte UTF-8 sequence. The reader is built with an
  // explicit size, so the NUL does not end the text, and the result must keep all five bytes.
  const std::string value("a\0b\xc3\xa9", 5);
  auto read = read_text_to_string(capnp::Text::Reader(value.data(), value.size()), "topic");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, value);
}

TEST(ReadText, NamesTheLabelInBothFailureKinds) {
  // A hand-made exception carrying a file name and line number. The expected message keeps only
  // its description after "Failed to read trace_id: ", so the file and line are dropped.
  const kj::Exception thrown(kj::Exception::Type::FAILED, "somewhere.c++", 12, kj::str("pointer of the wrong kind"));
  EXPECT_EQ(failure(read_text_to_string(std::unexpected(thrown), "trace_id")),
            "Failed to read trace_id: pointer of the wrong kind");

  // Ends with the start of a multi-byte sequence that never finishes. The library reports it from
  // index 2, after "ok".
  const std::string cut = "ok\xe2\x82";
  EXPECT_EQ(failure(read_text_to_string(text(cut), "header.value")),
            "Invalid UTF-8 in header.value: incomplete utf-8 byte sequence from index 2");
  const std::string bad = k_bad_utf8;
  EXPECT_EQ(failure(read_text_to_string(text(bad), "identity")),
            std::string("Invalid UTF-8 in identity: ") + k_bad_utf8_text);
}

// ---------------------------------------------------------------------------
// Messages.

TEST(MessageWire, PriorityAsStoredReadsWithTheDefaultXor) {
  // Cap'n Proto XORs a stored enum with its schema default, so stored 0 means the default Normal.
  // Stored values past the four known ones (4, 5, 0xffff) also read as Normal rather than failing,
  // unlike error codes and security levels below.
  struct Case {
    std::uint16_t stored;
    MessagePriority expected;
  };
  const Case cases[] = {
      {0, MessagePriority::Normal}, {1, MessagePriority::Low},    {2, MessagePriority::Critical},
      {3, MessagePriority::High},   {4, MessagePriority::Normal}, {5, MessagePriority::Normal},
      {0xffff, MessagePriority::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Scratch s;
    // Two data words: the priority sits in the low 16 bits of word 0 and ttl_ms fills word 1.
    // Writing 77 there checks that decoding the priority does not disturb its neighbour.
    auto raw = s.raw(2, 3);
    put16(raw, 0, c.stored);
    put64(raw, 64, 77);
    auto read = message_from_capnp(s.read<w::Message>());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->priority, c.expected);
    EXPECT_EQ(read->ttl_ms, 77u);
  }
}

TEST(MessageWire, ShortDataSectionReadsDefaults) {
  // With zero data words every scalar reads as its default. With one word the priority is present
  // (stored 1 reads as Low) but ttl_ms at bit 64 lies beyond the section, so it reads 0.
  for (unsigned words : {0u, 1u}) {
    SCOPED_TRACE(words);
    Scratch s;
    auto raw = s.raw(words, 3);
    if (words == 1) put16(raw, 0, 1);  // low; ttl lies beyond the section
    put_text(raw, 0, "t");
    auto read = message_from_capnp(s.read<w::Message>());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->topic, "t");
    EXPECT_EQ(read->priority, words == 0 ? MessagePriority::Normal : MessagePriority::Low);
    EXPECT_EQ(read->ttl_ms, 0u);
    EXPECT_TRUE(read->payload.empty());
    EXPECT_EQ(read->correlation_id, "");
  }
}

// The mapping is the inverse of the read table. For example, Critical is written as stored 2, and
// reading stored 2 gives Critical back.
TEST(MessageWire, WritesPriorityMinusOneXorOne) {
  struct Case {
    MessagePriority priority;
    std::uint16_t stored;
  };
  const Case cases[] = {{MessagePriority::Low, 1},
                        {MessagePriority::Normal, 0},
                        {MessagePriority::High, 3},
                        {MessagePriority::Critical, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.priority));
    Scratch s;
    Message m = full_message();
    m.priority = c.priority;
    message_to_capnp(m, s.init<w::Message>());
    // Checks the raw bits first, then a full read back. A writer and reader that were wrong in
    // matching ways would pass the round trip alone but not the raw check.
    EXPECT_EQ(get16(capnp::AnyStruct::Reader(s.read<w::Message>()), 0), c.stored);
    auto back = message_from_capnp(s.read<w::Message>());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
  }
}

// The Scratch is destroyed before the result is inspected. Equality afterwards shows that topic,
// payload and correlation id were copied out rather than left pointing into freed segments.
TEST(MessageWire, ReadCopiesOutOfTheInput) {
  auto s = std::make_unique<Scratch>();
  message_to_capnp(full_message(), s->init<w::Message>());
  auto read = message_from_capnp(s->read<w::Message>());
  s.reset();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, full_message());
}

// Message pointer slots, as the cases use them: 0 topic, 1 payload, 2 correlation id. Where two
// slots are spoiled, the expected message names the earlier field, so fields are read in order and
// the first failure is returned.
TEST(MessageWire, FirstBadFieldInOrderIsReported) {
  struct Case {
    const char* name;
    void (*spoil)(capnp::AnyStruct::Builder);
    testing::Matcher<std::string> expected;
  };
  const Case cases[] = {
      {"topic not text", [](auto m) { put_struct(m, 0); }, library_fault("Failed to read topic: ")},
      {"topic before payload",
       [](auto m) {
         put_text(m, 0, k_bad_utf8);
         put_struct(m, 1);
       },
       testing::Eq(std::string("Invalid UTF-8 in topic: ") + k_bad_utf8_text)},
      {"payload not data", [](auto m) { put_struct(m, 1); }, library_fault("Failed to read payload: ")},
      {"correlation id not text", [](auto m) { put_struct(m, 2); }, library_fault("Failed to read correlation_id: ")},
      {"correlation id not UTF-8", [](auto m) { put_text(m, 2, k_bad_utf8); },
       testing::Eq(std::string("Invalid UTF-8 in correlation_id: ") + k_bad_utf8_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto m = s.init<w::Message>();
    message_to_capnp(full_message(), m);
    // Each case starts from a valid full message and spoils only its own slots, so the expected
    // message can come from no other field.
    c.spoil(any(m));
    EXPECT_THAT(failure(message_from_capnp(s.read<w::Message>())), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Errors and responses, module side.

TEST(ErrorWire, CodesGoByName) {
  // The two enums disagree only on the last two values.
  for (int i = 0; i < 12; ++i) {
    // Walks SDK codes 0 to 11. The expected wire number equals the loop index, except for Internal
    // and NotImplemented.
    const auto code = static_cast<ErrorCode>(i);
    SCOPED_TRACE(to_string(code));
    // In the wire enum Internal is 10 and NotImplemented is 11, so the conversion must map by
    // name. Casting the SDK value would store the wrong number for these two.
    const int wire = code == ErrorCode::Internal ? 10 : code == ErrorCode::NotImplemented ? 11 : i;
    Scratch s;
    error_to_capnp(QorError(code, "m"), s.init<w::QorError>());
    EXPECT_EQ(get16(capnp::AnyStruct::Reader(s.read<w::QorError>()), 0), wire);
    auto back = error_from_capnp(s.read<w::QorError>());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->code, code);
  }
}

TEST(ErrorWire, EmptyDetailsAreWrittenAsTextAndContextOncePerEntry) {
  Scratch s;
  // Context is added "b" then "a". Finding "a" first on the wire shows that entries are written in
  // the map's sorted key order, not insertion order, with one list element per key.
  const QorError error = QorError::internal("boom").with_context("b", "2").with_context("a", "1");
  error_to_capnp(error, s.init<w::QorError>());
  auto wire = s.read<w::QorError>();
  // Details that were never set are still written as a present, empty text pointer rather than
  // left null.
  EXPECT_TRUE(wire.hasDetails());
  EXPECT_EQ(std::string(wire.getDetails().cStr()), "");
  ASSERT_EQ(wire.getContext().size(), 2u);
  EXPECT_EQ(std::string(wire.getContext()[0].getKey().cStr()), "a");  // map order
  EXPECT_EQ(std::string(wire.getContext()[1].getKey().cStr()), "b");
  EXPECT_EQ(std::string(wire.getContext()[1].getValue().cStr()), "2");
}

TEST(ResponseWire, EmptyStreamIsAnEmptyListUnderDiscriminantTwo) {
  Scratch s;
  // An empty stream writes the STREAM discriminant and a non-null list of length zero. The write
  // returns a Result, which must succeed.
  ASSERT_TRUE(response_to_capnp(Response::stream({}), s.init<w::Response>()).has_value());
  auto wire = s.read<w::Response>();
  EXPECT_EQ(wire.which(), w::Response::STREAM);
  EXPECT_TRUE(wire.hasStream());
  EXPECT_EQ(wire.getStream().size(), 0u);
}

std::vector<Response> every_kind_of_response() {
  // A non-default message distinct from full_message, used both inside a stream and as a forward.
  Message second("b", Bytes(std::string_view("payload")));
  second.priority = MessagePriority::Low;
  second.ttl_ms = 1500;
  std::vector<Message> many;
  for (int i = 0; i < 300; ++i) {  // well past the first segment's 1024 words
    // Each payload is 64 copies of one letter cycling through a to z, so neighbouring messages
    // differ.
    Message m("topic." + std::to_string(i), Bytes(std::string(64, static_cast<char>('a' + i % 26))));
    // Cycles the cast through 1 to 4, giving each of the four priorities that the write mapping
    // covers.
    m.priority = static_cast<MessagePriority>(1 + i % 4);
    m.ttl_ms = static_cast<std::uint64_t>(i);
    many.push_back(std::move(m));
  }
  // Each of the five variants appears in a full and an empty form, including empty messages, empty
  // strings, a zero and a maximal deferred value, and an empty-message error.
  return {
      Response::reply(full_message()),
      Response::reply(Message{}),
      Response::error(QorError(ErrorCode::NotImplemented, "nope").with_details("later").with_context("k", "v")),
      Response::error(QorError(ErrorCode::Internal, "")),
      Response::error(QorError(ErrorCode::Init, "i").with_context("a", "1").with_context("b", "")),
      Response::stream({}),
      Response::stream({full_message(), second}),
      Response::stream(many),
      Response::forward(second, "other.module"),
      Response::forward(Message{}, ""),
      Response::deferred(std::numeric_limits<std::uint64_t>::max(), "token-1"),
      Response::deferred(0, ""),
  };
}

TEST(ResponseRoundTrip, EveryVariantComesBackEqual) {
  for (const auto& response : every_kind_of_response()) {
    // The variant index is traced, so a failing case shows which kind of response broke.
    SCOPED_TRACE(response.index());
    auto bytes = serialize_response(response);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    auto back = deserialize_response(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, response);
  }
}

TEST(ResponseRoundTrip, OutputIsOnePackedMessage) {
  auto bytes = serialize_response(Response::reply(full_message()));
  ASSERT_TRUE(bytes.has_value());
  // Parses the bytes with the library's own packed reader and the same reader_options the
  // conversions use, independent of deserialize_response.
  kj::ArrayInputStream in(kj::ArrayPtr<const kj::byte>(bytes->data(), bytes->size()));
  capnp::PackedMessageReader reader(in, reader_options());
  EXPECT_EQ(reader.getRoot<w::Response>().which(), w::Response::REPLY);
  // No bytes left in the input stream means the output holds exactly one packed message with
  // nothing trailing.
  EXPECT_EQ(in.tryGetReadBuffer().size(), 0u);  // nothing after the message
}

// Moving the bytes out leaves an empty value behind, by construction and by
// assignment alike.
TEST(PackedBytesMove, LeavesTheSourceEmpty) {
  auto bytes = serialize_response(Response::reply(full_message()));
  ASSERT_TRUE(bytes.has_value());
  const std::size_t size = bytes->size();
  // The block address is kept so the moves can be shown to hand over the same allocation rather
  // than copy it.
  const std::uint8_t* const block = bytes->data();

  PackedBytes moved(std::move(*bytes));
  EXPECT_EQ(moved.size(), size);
  EXPECT_EQ(moved.data(), block);
  // The moved-from value must report size 0, a null data pointer and an empty begin..end range.
  EXPECT_EQ(bytes->size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(bytes->data(), nullptr);
  EXPECT_EQ(bytes->begin(), bytes->end());

  PackedBytes assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), size);
  EXPECT_EQ(assigned.data(), block);
  EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.data(), nullptr);
}

// Packed straight into its final block, the response is byte for byte what
// the message library writes through its own growing stream.
TEST(ResponseRoundTrip, BytesMatchTheLibrarysOwnPackedForm) {
  // The reference is built with a 1024-word first segment and packed through the library's growing
  // stream. The serialized bytes must match it exactly, segment table included.
  auto responses = every_kind_of_response();
  // A payload past the first segment, so the message has several.
  std::string large(300 * 1024, 'x');
  // A zero byte every seven bytes gives the packer words with mixed zero and non-zero bytes, so
  // the output holds varied tags rather than one long run.
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = '\0';
  responses.push_back(Response::reply(Message("big", Bytes(std::string_view(large)))));
  for (const auto& response : responses) {
    SCOPED_TRACE(response.index());
    const auto bytes = serialize_response(response);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    capnp::MallocMessageBuilder message(1024);
    ASSERT_TRUE(response_to_capnp(response, message.initRoot<w::Response>()).has_value());
    kj::VectorOutputStream out;
    capnp::writePackedMessage(out, message);
    const auto expected = out.getArray();
    // Compares element by element across PackedBytes and the kj array, so sizes must match as
    // well.
    EXPECT_TRUE(std::ranges::equal(*bytes, expected));
  }
}

// ---------------------------------------------------------------------------
// Host side: reading responses and errors.

TEST(DeserializeResponse, InputThatIsNotAWholePackedMessageFails) {
  // Index 7 is the stream of 300 messages, large enough to need several segments, so cuts can land
  // in the segment table, the first segment or a later one.
  auto big = serialize_response(every_kind_of_response()[7]);  // several segments
  ASSERT_TRUE(big.has_value());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Hand-made prefixes that cannot form a whole message. Each must fail during deserialization
  // with the library's description after the prefix.
  std::vector<Case> cases = {
      {"empty", {}},
      {"tag without its count", {0x00}},
      {"segment table claims a million words", {0x70, 0x40, 0x42, 0x0f}},
      {"too many segments", {0x03, 0xff, 0x01}},
  };
  // Truncations after 1 byte, after 9 bytes, at half and one byte short of the end. None may be
  // read as a valid response.
  for (std::size_t cut : {std::size_t{1}, std::size_t{9}, big->size() / 2, big->size() - 1}) {
    cases.push_back({"cut short", std::vector<std::uint8_t>(big->begin(), big->begin() + static_cast<std::ptrdiff_t>(cut))});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    EXPECT_THAT(failure(deserialize_response(c.bytes)), library_fault("Failed to deserialize response: "));
  }
}

TEST(DeserializeResponse, RootThatIsNotAStructFails) {
  capnp::MallocMessageBuilder message;
  // A valid message whose root is a list of three uint32 values. Unpacking succeeds, so the
  // failure must come from taking the root as a struct and carry that step's own prefix.
  message.getRoot<capnp::AnyPointer>().initAs<capnp::List<std::uint32_t>>(3);
  kj::VectorOutputStream out;
  capnp::writePackedMessage(out, message);
  auto bytes = out.getArray();
  EXPECT_THAT(failure(deserialize_response({bytes.begin(), bytes.size()})),
              library_fault("Failed to get response root: "));
}

TEST(ResponseFromWire, DiscriminantOutsideTheSchemaIsAnError) {
  // The discriminant is stored raw in the first 16 bits of a one-word struct. Values 5 and 0xffff
  // lie past the five members, numbered 0 to 4.
  for (std::uint16_t which : {5, 0xffff}) {
    Scratch s;
    auto raw = s.raw(1, 1);
    put16(raw, 0, which);
    EXPECT_EQ(failure(response_from_capnp(s.read<w::Response>())), "Failed to read response type: " + out_of_schema(which));
  }
}

TEST(ResponseFromWire, MemberOfTheWrongKindIsAnError) {
  struct Case {
    std::uint16_t which;
    const char* expected;
  };
  // Discriminants 0 to 4 select reply, error, stream, forward and deferred in that order. Each
  // expected prefix names the member being read.
  const Case cases[] = {{0, "Failed to read reply: "},
                        {1, "Failed to read error: "},
                        {2, "Failed to read stream: "},
                        {3, "Failed to read forward: "},
                        {4, "Failed to read deferred: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    Scratch s;
    auto raw = s.raw(1, 1);
    put16(raw, 0, c.which);
    // A stream member is a list, so a struct is the wrong kind for it. The other members are
    // structs, so text is the wrong kind for them.
    if (c.which == 2) {
      put_struct(raw, 0);
    } else {
      put_text(raw, 0, "not a struct");
    }
    EXPECT_THAT(failure(response_from_capnp(s.read<w::Response>())), library_fault(c.expected));
  }
}

TEST(ResponseFromWire, ShortStructsReadDefaults) {
  {  // no data section: discriminant 0, a reply
    Scratch s;
    // With no data section the discriminant reads 0, which selects reply, and the reply pointer is
    // still in slot 0.
    auto raw = s.raw(0, 1);
    message_to_capnp(full_message(), raw.getPointerSection()[0].initAs<w::Message>());
    auto read = response_from_capnp(s.read<w::Response>());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, Response::reply(full_message()));
  }
  {  // a deferred struct without its data word
    Scratch s;
    auto raw = s.raw(1, 1);
    put16(raw, 0, 4);
    // The deferred struct has one pointer but no data words. The callback token is read, and the
    // 64-bit value that has no room reads 0.
    put_text(raw.getPointerSection()[0].initAsAnyStruct(0, 1), 0, "cb");
    auto read = response_from_capnp(s.read<w::Response>());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, Response::deferred(0, "cb"));
  }
}

TEST(ResponseFromWire, ForwardReadsTargetBeforeTheMessageFields) {
  Scratch s;
  auto forward = s.init<w::Response>().initForward();
  auto message = forward.initMessage();
  message_to_capnp(full_message(), message);
  // Slot 0 of the forwarded message is its topic, made invalid here as well. The target's error is
  // the one reported, so the target is read before any message field.
  put_text(any(message), 0, k_bad_utf8);  // the message's topic is bad too
  forward.setTarget(text(k_bad_utf8));
  EXPECT_EQ(failure(response_from_capnp(s.read<w::Response>())),
            std::string("Invalid UTF-8 in forward.target: ") + k_bad_utf8_text);

  // A message pointer that is no struct at all is refused before the target.
  put_text(any(forward), 0, "not a struct");
  EXPECT_THAT(failure(response_from_capnp(s.read<w::Response>())), library_fault("Failed to read forward message: "));
}

TEST(ResponseFromWire, FaultsInsideMembersPassThrough) {
  {  // an error record that cannot be decoded is the result, not an Error response
    Scratch s;
    auto error = s.init<w::Response>().initError();
    // Error code 12 lies past the schema. The conversion itself fails with that fault, rather than
    // returning a Response of kind error.
    put16(any(error), 0, 12);
    EXPECT_EQ(failure(response_from_capnp(s.read<w::Response>())), "Failed to read error code: " + out_of_schema(12));
  }
  {  // the first bad element of a stream ends it
    Scratch s;
    auto stream = s.init<w::Response>().initStream(3);
    for (unsigned i = 0; i < 3; ++i) message_to_capnp(full_message(), stream[i]);
    // Element 1 has a bad correlation id and element 2 a bad topic. The reported failure is
    // element 1's, so elements are read in order and reading stops at the first bad one.
    stream[1].setCorrelationId(text(k_bad_utf8));
    stream[2].setTopic(text(k_bad_utf8));
    EXPECT_EQ(failure(response_from_capnp(s.read<w::Response>())),
              std::string("Invalid UTF-8 in correlation_id: ") + k_bad_utf8_text);
  }
  {
    Scratch s;
    // The callback token of a deferred response is checked for UTF-8 like any other text.
    s.init<w::Response>().initDeferred().setCallbackToken(text(k_bad_utf8));
    EXPECT_EQ(failure(response_from_capnp(s.read<w::Response>())),
              std::string("Invalid UTF-8 in callback_token: ") + k_bad_utf8_text);
  }
}

TEST(ErrorFromWire, EmptyDataSectionIsInitAndCodesAboveElevenFail) {
  {
    Scratch s;
    // With no data section the code reads as stored 0, which is Init. The message is slot 0 of the
    // error struct.
    put_text(s.raw(0, 3), 0, "m");
    auto read = error_from_capnp(s.read<w::QorError>());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->code, ErrorCode::Init);
    EXPECT_EQ(read->message, "m");
  }
  for (std::uint16_t code : {12, 0xffff}) {
    Scratch s;
    auto error = s.init<w::QorError>();
    error.setMessage("m");
    // The code is overwritten raw after the generated setters, since they cannot store a value
    // outside the enum.
    put16(any(error), 0, code);
    EXPECT_EQ(failure(error_from_capnp(s.read<w::QorError>())), "Failed to read error code: " + out_of_schema(code));
  }
}

TEST(ErrorFromWire, ContextKeepsTheLastDuplicateAndNamesBadFields) {
  {
    Scratch s;
    // Key "k" appears twice. The map keeps the later value, and "j" sorts first.
    auto context = s.init<w::QorError>().initContext(3);
    const char* entries[][2] = {{"k", "first"}, {"j", "x"}, {"k", "second"}};
    for (unsigned i = 0; i < 3; ++i) {
      context[i].setKey(entries[i][0]);
      context[i].setValue(entries[i][1]);
    }
    auto read = error_from_capnp(s.read<w::QorError>());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->context, (std::map<std::string, std::string>{{"j", "x"}, {"k", "second"}}));
  }
  struct Case {
    const char* name;
    void (*spoil)(w::QorError::Builder);
    testing::Matcher<std::string> expected;
  };
  // Pointer slots of the error struct, as the cases use them: 0 message, 1 details, 2 context. A
  // bad key or value inside a context entry is named by its own label.
  const Case cases[] = {
      {"message", [](auto e) { e.setMessage(text(k_bad_utf8)); },
       testing::Eq("Invalid UTF-8 in error.message: " + std::string(k_bad_utf8_text))},
      {"details", [](auto e) { put_struct(any(e), 1); }, library_fault("Failed to read error.details: ")},
      {"context list", [](auto e) { put_struct(any(e), 2); }, library_fault("Failed to read error context: ")},
      {"context key", [](auto e) { e.initContext(1)[0].setKey(text(k_bad_utf8)); },
       testing::Eq("Invalid UTF-8 in context.key: " + std::string(k_bad_utf8_text))},
      {"context value", [](auto e) { e.initContext(1)[0].setValue(text(k_bad_utf8)); },
       testing::Eq("Invalid UTF-8 in context.value: " + std::string(k_bad_utf8_text))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto error = s.init<w::QorError>();
    c.spoil(error);
    EXPECT_THAT(failure(error_from_capnp(s.read<w::QorError>())), c.expected);
  }
}

// Cap'n Proto checks the nesting limit again when a struct element of a list
// is taken, so even a list that could be read can fail element by element.
TEST(NestingLimit, StructElementsPastTheLimitAreFaultsOfTheirList) {
  capnp::ReaderOptions options = reader_options();
  options.nestingLimit = 2;  // root struct, then the list; its elements are one level too deep
  // The message is flattened and read through a FlatArrayMessageReader with the reduced limit,
  // since Scratch reads through its builder and would not apply these options.
  auto read_with_limit = [&](capnp::MallocMessageBuilder& message, auto convert) {
    auto words = capnp::messageToFlatArray(message);
    capnp::FlatArrayMessageReader reader(words, options);
    return failure(convert(reader));
  };
  {
    capnp::MallocMessageBuilder message;
    message.initRoot<w::Response>().initStream(1);
    // The template keyword is needed because r's type is a generic lambda parameter.
    EXPECT_THAT(read_with_limit(message, [](auto& r) { return response_from_capnp(r.template getRoot<w::Response>()); }),
                library_fault("Failed to read stream: "));
  }
  {
    capnp::MallocMessageBuilder message;
    // Headers are a list of structs, so with the limit at 2 each header element is one level too
    // deep, just like stream messages.
    message.initRoot<w::RequestContext>().initHeaders(1);
    EXPECT_THAT(read_with_limit(message,
                                [](auto& r) { return request_context_from_capnp(r.template getRoot<w::RequestContext>()); }),
                library_fault("Failed to read headers: "));
  }
  {
    capnp::MallocMessageBuilder message;
    message.initRoot<w::QorError>().initContext(1);
    EXPECT_THAT(read_with_limit(message, [](auto& r) { return error_from_capnp(r.template getRoot<w::QorError>()); }),
                library_fault("Failed to read error context: "));
  }
}

// ---------------------------------------------------------------------------
// Request context.

RequestContext full_request_context() {
  RequestContext c;
  c.trace_id = "trace-1";
  c.source_module = "caller";
  // Depth and deadline are large values, so a narrowing conversion on either would not survive the
  // round trip.
  c.depth = std::numeric_limits<std::uint32_t>::max();
  c.deadline = 1'700'000'000'000;
  // The empty header value checks that empty text round-trips as present and empty.
  c.headers = {{"a", "1"}, {"b", ""}};
  c.security.identity = "alice";
  c.security.token = "t0k";
  c.security.permissions = {"z.read", "a.*", "z.read"};  // wire order, duplicates kept
  c.security.level = SecurityLevel::Admin;
  c.security.source_ip = "10.0.0.1";
  return c;
}

TEST(RequestContextWire, RoundTripsWithAndWithoutSession) {
  RequestContext with_session = full_request_context();
  // Fills every session field, with the expiry at the uint64 maximum.
  with_session.session = SessionToken{};
  with_session.session->instance_id = "inst";
  with_session.session->issued_at_ms = 5;
  with_session.session->expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  // Three contexts: full without a session, full with one, and all defaults.
  for (const RequestContext& context : {full_request_context(), with_session, RequestContext{}}) {
    SCOPED_TRACE(context.session ? "session" : "no session");
    Scratch s;
    request_context_to_capnp(context, s.init<w::RequestContext>());
    auto wire = s.read<w::RequestContext>();
    EXPECT_EQ(wire.which(), context.session ? w::RequestContext::SESSION : w::RequestContext::NO_SESSION);
    // Pointer slot 4 holds the session. It must be null exactly when there is no session, so the
    // no-session branch writes nothing there.
    EXPECT_EQ(capnp::AnyStruct::Reader(wire).getPointerSection()[4].isNull(), !context.session);
    auto back = request_context_from_capnp(wire);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, context);
  }
}

TEST(RequestContextWire, ShortStructsReadZerosAndNoSession) {
  Scratch s;
  // Zero data words and five pointers with only trace_id set. Depth, deadline and the session
  // discriminant read 0, and discriminant 0 means no session.
  put_text(s.raw(0, 5), 0, "t");
  auto read = request_context_from_capnp(s.read<w::RequestContext>());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->trace_id, "t");
  EXPECT_EQ(read->depth, 0u);
  EXPECT_EQ(read->deadline, 0u);
  EXPECT_FALSE(read->session.has_value());
  EXPECT_EQ(read->security, SecurityContext{});
}

TEST(RequestContextWire, SessionSelectedWithoutItsPointerReadsAnEmptyToken) {
  Scratch s;
  // The struct has only four pointers, so the session pointer in slot 4 lies outside it. Stored
  // discriminant 1 at bit 32 still selects a session, which reads from the default struct as an
  // empty token.
  auto raw = s.raw(2, 4);
  put16(raw, 32, 1);
  // The deadline is in the second data word. It is set to 9 to show that the session's
  // discriminant did not shift it.
  put64(raw, 64, 9);
  auto read = request_context_from_capnp(s.read<w::RequestContext>());
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->session.has_value());
  EXPECT_EQ(*read->session, SessionToken{});
  EXPECT_EQ(read->deadline, 9u);
}

TEST(RequestContextWire, SessionTokenReadsZeroBeyondItsDataSection) {
  Scratch s;
  auto raw = s.raw(1, 1);
  // One data word holds issued_at_ms. expires_at_ms would need a second word, so it reads 0.
  put64(raw, 0, 42);
  put_text(raw, 0, "i");
  auto read = session_token_from_capnp(s.read<w::SessionToken>());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->instance_id, "i");
  EXPECT_EQ(read->issued_at_ms, 42u);
  EXPECT_EQ(read->expires_at_ms, 0u);
}

TEST(RequestContextWire, UnknownSessionKindWarnsAndReadsNoSession) {
  for (std::uint16_t which : {2, 0xffff}) {
    SCOPED_TRACE(which);
    Scratch s;
    auto context = s.init<w::RequestContext>();
    request_context_to_capnp(full_request_context().with_session(SessionToken("i", std::nullopt)), context);
    // The session discriminant lives at bit 32 of the context's data section. Values 2 and 0xffff
    // are unknown kinds.
    put16(any(context), 32, which);
    testing::internal::CaptureStderr();
    auto read = request_context_from_capnp(s.read<w::RequestContext>());
    const std::string err = testing::internal::GetCapturedStderr();
    // An unknown session kind prints one warning line and drops the session without failing. The
    // rest of the context must still equal the full context.
    EXPECT_EQ(err, "Warning: Failed to read session union type: " + out_of_schema(which) + "\n");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, full_request_context());
  }
}

TEST(RequestContextWire, SecurityLevelAboveThreeFails) {
  for (std::uint16_t level : {0, 1, 2, 3, 4, 0xffff}) {
    SCOPED_TRACE(level);
    Scratch s;
    auto context = s.init<w::RequestContext>();
    request_context_to_capnp(full_request_context(), context);
    // The level is the first 16 bits of the security struct's data. Stored 0 to 3 convert by plain
    // cast, and 4 or more fail.
    put16(any(context.getSecurity()), 0, level);
    auto read = request_context_from_capnp(s.read<w::RequestContext>());
    if (level <= 3) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->security.level, static_cast<SecurityLevel>(level));
    } else {
      EXPECT_EQ(failure(read), "Failed to read security level: " + out_of_schema(level));
    }
  }
}

TEST(RequestContextWire, DuplicateHeaderKeepsTheSecondValue) {
  Scratch s;
  auto headers = s.init<w::RequestContext>().initHeaders(2);
  headers[0].setKey("k");
  headers[0].setValue("first");
  headers[1].setKey("k");
  headers[1].setValue("second");
  auto read = request_context_from_capnp(s.read<w::RequestContext>());
  ASSERT_TRUE(read.has_value());
  // Duplicate header keys keep the later value, as error context does.
  EXPECT_EQ(read->headers, (std::map<std::string, std::string>{{"k", "second"}}));
}

TEST(RequestContextWire, FirstBadFieldInOrderIsReported) {
  struct Case {
    const char* name;
    void (*spoil)(w::RequestContext::Builder);
    testing::Matcher<std::string> expected;
  };
  // Builds the exact matcher for a UTF-8 failure under the given label.
  auto invalid = [](const char* label) { return testing::Eq(std::string("Invalid UTF-8 in ") + label + ": " + k_bad_utf8_text); };
  // Context pointer slots, as the cases use them: 1 source module, 2 headers, 3 security, 4
  // session. In the security struct: 1 token, 2 permissions. Each case expects the first field, in
  // read order, that it spoiled.
  const Case cases[] = {
      {"trace id", [](auto c) { c.setTraceId(text(k_bad_utf8)); }, invalid("trace_id")},
      {"source module", [](auto c) { put_struct(any(c), 1); }, library_fault("Failed to read source_module: ")},
      {"headers", [](auto c) { put_struct(any(c), 2); }, library_fault("Failed to read headers: ")},
      {"header key", [](auto c) { c.getHeaders()[1].setKey(text(k_bad_utf8)); }, invalid("header.key")},
      {"header value", [](auto c) { put_struct(any(c.getHeaders()[0]), 1); },
       library_fault("Failed to read header.value: ")},
      {"security", [](auto c) { put_text(any(c), 3, "x"); }, library_fault("Failed to read security: ")},
      {"identity", [](auto c) { c.getSecurity().setIdentity(text(k_bad_utf8)); }, invalid("identity")},
      {"token", [](auto c) { put_struct(any(c.getSecurity()), 1); }, library_fault("Failed to read token: ")},
      {"source ip before permissions",
       [](auto c) {
         c.getSecurity().setSourceIp(text(k_bad_utf8));
         put_struct(any(c.getSecurity()), 2);
       },
       invalid("source_ip")},
      {"permissions", [](auto c) { put_struct(any(c.getSecurity()), 2); },
       library_fault("Failed to read permissions: ")},
      {"permission", [](auto c) { put_text_list_with_bad_element(any(c.getSecurity()), 2); },
       library_fault("Failed to read permission: ")},
      {"permission UTF-8", [](auto c) { c.getSecurity().getPermissions().set(2, text(k_bad_utf8)); },
       invalid("permission")},
      {"session pointer", [](auto c) { put_text(any(c), 4, "x"); }, library_fault("Failed to read session: ")},
      {"instance id", [](auto c) { c.getSession().setInstanceId(text(k_bad_utf8)); }, invalid("instance_id")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto context = s.init<w::RequestContext>();
    // A session with an instance id is added so the session pointer and its fields exist to be
    // spoiled.
    request_context_to_capnp(full_request_context().with_session(SessionToken("i", std::nullopt)), context);
    c.spoil(context);
    EXPECT_THAT(failure(request_context_from_capnp(s.read<w::RequestContext>())), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Module context.

// A context with every part filled in; tests spoil one part at a time.
void fill_module_context(w::ModuleContext::Builder c) {
  // Every part is set, runtime is PROCESS and events is an explicitly empty list. Each failure
  // case can then break one part against an otherwise valid context.
  c.setId("metrics");
  auto caps = c.initCapabilities();
  auto provides = caps.initProvides(2);
  provides.set(0, "metrics.query");
  provides.set(1, "a.first");
  caps.initConsumes(1).set(0, "kv");
  caps.initEvents(0);
  auto md = c.initMetadata();
  md.setName("n");
  md.setVersion("1.0.0");
  md.setDescription("d");
  md.setAuthor("a");
  md.setRuntime(w::RuntimeTarget::PROCESS);
  md.setHealthCheck("/health");
  auto tags = md.initTags(2);
  tags.set(0, "x");
  tags.set(1, "y");
}

TEST(ModuleContextWire, OnlyAnIdGivesAnEmptyContext) {
  Scratch s;
  // One pointer, holding only the id. Config must come back as an empty JSON object, not null, and
  // every service handle as null.
  put_text(s.raw(0, 1), 0, "m-1");
  auto read = module_context_from_capnp(s.read<w::ModuleContext>());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->id, "m-1");
  EXPECT_EQ(read->config, nlohmann::json::object());
  EXPECT_EQ(read->capabilities, ModuleCapabilities{});
  EXPECT_TRUE(read->dependencies.empty());
  EXPECT_FALSE(read->message_bus || read->event_bus || read->kv_store || read->blob_store || read->local_store ||
               read->asset_resolver || read->module_registry);
  EXPECT_EQ(read->runtime_handle, nullptr);
}

TEST(ModuleContextWire, CapabilitiesKeepWireOrderAndMetadataIsNotKept) {
  for (bool with_health_check : {true, false}) {
    SCOPED_TRACE(with_health_check);
    Scratch s;
    auto c = s.init<w::ModuleContext>();
    fill_module_context(c);
    // An empty health check must not change the result, since only the id, capabilities and config
    // are compared.
    if (!with_health_check) c.getMetadata().setHealthCheck("");
    auto read = module_context_from_capnp(s.read<w::ModuleContext>());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->id, "metrics");
    // Provides keep their wire order: "a.first" stays after "metrics.query", with no sorting.
    EXPECT_THAT(read->capabilities.provides, testing::ElementsAre("metrics.query", "a.first"));
    EXPECT_THAT(read->capabilities.consumes, testing::ElementsAre("kv"));
    EXPECT_TRUE(read->capabilities.events.empty());
    EXPECT_EQ(read->config, nlohmann::json::object());
  }
}

TEST(ModuleContextWire, RuntimeTargetAboveTwoFails) {
  for (std::uint16_t runtime : {2, 3, 0xffff}) {
    SCOPED_TRACE(runtime);
    Scratch s;
    auto c = s.init<w::ModuleContext>();
    fill_module_context(c);
    // The runtime is the first 16 bits of the metadata's data section. Stored 2 is still accepted,
    // while 3 and 0xffff fail.
    put16(any(c.getMetadata()), 0, runtime);
    auto read = module_context_from_capnp(s.read<w::ModuleContext>());
    if (runtime == 2) {
      EXPECT_TRUE(read.has_value());
    } else {
      EXPECT_EQ(failure(read), "Failed to read runtime: " + out_of_schema(runtime));
    }
  }
}

TEST(ModuleContextWire, FirstBadFieldInOrderIsReported) {
  struct Case {
    const char* name;
    void (*spoil)(w::ModuleContext::Builder);
    testing::Matcher<std::string> expected;
  };
  auto invalid = [](const char* label) { return testing::Eq(std::string("Invalid UTF-8 in ") + label + ": " + k_bad_utf8_text); };
  // Context slots, as the cases use them: 1 config, 2 capabilities, 3 metadata. Capabilities use 0
  // provides, 1 consumes, 2 events. Metadata uses 1 version and 5 tags. Read order is id, config,
  // capabilities, metadata, and within metadata the runtime comes before the health check.
  const Case cases[] = {
      {"id before everything",
       [](auto c) {
         c.setId(text(k_bad_utf8));
         put_text(any(c), 2, "x");
       },
       invalid("module.id")},
      {"config", [](auto c) { put_text(any(c), 1, "x"); }, library_fault("Failed to read config: ")},
      {"capabilities before metadata",
       [](auto c) {
         put_text(any(c), 2, "x");
         put_text(any(c), 3, "x");
       },
       library_fault("Failed to read capabilities: ")},
      {"provides", [](auto c) { put_struct(any(c.getCapabilities()), 0); }, library_fault("Failed to read provides: ")},
      {"provide", [](auto c) { put_text_list_with_bad_element(any(c.getCapabilities()), 0); },
       library_fault("Failed to read provide: ")},
      {"provide UTF-8", [](auto c) { c.getCapabilities().getProvides().set(1, text(k_bad_utf8)); }, invalid("provide")},
      {"consumes", [](auto c) { put_struct(any(c.getCapabilities()), 1); }, library_fault("Failed to read consumes: ")},
      {"consume", [](auto c) { put_text_list_with_bad_element(any(c.getCapabilities()), 1); },
       library_fault("Failed to read consume: ")},
      {"consume UTF-8", [](auto c) { c.getCapabilities().getConsumes().set(0, text(k_bad_utf8)); }, invalid("consume")},
      {"events", [](auto c) { put_struct(any(c.getCapabilities()), 2); }, library_fault("Failed to read events: ")},
      {"event", [](auto c) { put_text_list_with_bad_element(any(c.getCapabilities()), 2); },
       library_fault("Failed to read event: ")},
      {"event UTF-8", [](auto c) { c.getCapabilities().initEvents(1).set(0, text(k_bad_utf8)); }, invalid("event")},
      {"metadata", [](auto c) { put_text(any(c), 3, "x"); }, library_fault("Failed to read metadata: ")},
      {"name", [](auto c) { c.getMetadata().setName(text(k_bad_utf8)); }, invalid("name")},
      {"version", [](auto c) { put_struct(any(c.getMetadata()), 1); }, library_fault("Failed to read version: ")},
      {"description", [](auto c) { c.getMetadata().setDescription(text(k_bad_utf8)); }, invalid("description")},
      {"author", [](auto c) { c.getMetadata().setAuthor(text(k_bad_utf8)); }, invalid("author")},
      {"runtime before health check",
       [](auto c) {
         put16(any(c.getMetadata()), 0, 3);
         c.getMetadata().setHealthCheck(text(k_bad_utf8));
       },
       testing::Eq("Failed to read runtime: " + out_of_schema(3))},
      {"health check", [](auto c) { c.getMetadata().setHealthCheck(text(k_bad_utf8)); }, invalid("health_check")},
      {"tags", [](auto c) { put_struct(any(c.getMetadata()), 5); }, library_fault("Failed to read tags: ")},
      {"tag", [](auto c) { put_text_list_with_bad_element(any(c.getMetadata()), 5); },
       library_fault("Failed to read tag: ")},
      {"tag UTF-8", [](auto c) { c.getMetadata().getTags().set(1, text(k_bad_utf8)); }, invalid("tag")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto context = s.init<w::ModuleContext>();
    fill_module_context(context);
    c.spoil(context);
    EXPECT_THAT(failure(module_context_from_capnp(s.read<w::ModuleContext>())), c.expected);
  }
}

TEST(ModuleContextWire, ServicesPointerIsNeverRead) {
  Scratch s;
  auto c = s.init<w::ModuleContext>();
  fill_module_context(c);
  // Slot 4 gets a struct that is no capability. The conversion still succeeds, so that slot is
  // never read.
  put_struct(any(c), 4);  // not a capability at all
  EXPECT_TRUE(module_context_from_capnp(s.read<w::ModuleContext>()).has_value());
}

// ---------------------------------------------------------------------------
// Configuration.

using Entries = capnp::List<w::ConfigEntry>::Builder;

// Sets the key of entry i and starts its value, returning the value builder. Nested objects are
// also lists of entries, so the same helper fills them.
w::ConfigValue::Builder entry(Entries entries, unsigned i, const char* key) {
  entries[i].setKey(key);
  return entries[i].initValue();
}

TEST(ConfigWire, EntriesBecomeAJsonObject) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    void (*build)(w::ModuleConfig::Builder);
    const char* expected;  // JSON text
  };
  // Expected results are JSON text. Parsing them into nlohmann::json sorts object keys, matching
  // the sorted keys of the converted config.
  const Case cases[] = {
      {"no values", [](auto) {}, "{}"},
      {"empty values", [](auto c) { c.initValues(0); }, "{}"},
      {"text", [](auto c) { entry(c.initValues(1), 0, "path").setText("/metrics"); }, R"({"path":"/metrics"})"},
      {"integers",
       [](auto c) {
         auto v = c.initValues(3);
         // The int64 extremes must come through as exact integers, not go through double.
         entry(v, 0, "min").setInteger(std::numeric_limits<std::int64_t>::min());
         entry(v, 1, "max").setInteger(std::numeric_limits<std::int64_t>::max());
         entry(v, 2, "neg").setInteger(-5);
       },
       R"({"max":9223372036854775807,"min":-9223372036854775808,"neg":-5})"},
      {"booleans",
       [](auto c) {
         auto v = c.initValues(2);
         entry(v, 0, "t").setBoolean(true);
         entry(v, 1, "f").setBoolean(false);
       },
       R"({"f":false,"t":true})"},
      {"floats",
       [](auto c) {
         auto v = c.initValues(2);
         entry(v, 0, "half").setFloat(1.5);
         entry(v, 1, "neg").setFloat(-0.25);
       },
       R"({"half":1.5,"neg":-0.25})"},
      {"non-finite floats have no JSON number",
       [](auto c) {
         // NaN and both infinities have no JSON number form, so each entry becomes null.
         auto v = c.initValues(3);
         entry(v, 0, "nan").setFloat(nan);
         entry(v, 1, "inf").setFloat(inf);
         entry(v, 2, "-inf").setFloat(-inf);
       },
       R"({"-inf":null,"inf":null,"nan":null})"},
      {"list of mixed values",
       [](auto c) {
         // A list may mix value kinds, nest lists and hold an empty object.
         auto list = entry(c.initValues(1), 0, "l").initList(4);
         list[0].setInteger(1);
         list[1].setText("x");
         list[2].initList(1)[0].setBoolean(true);
         list[3].initObject(0);
       },
       R"({"l":[1,"x",[true],{}]})"},
      {"nested object",
       [](auto c) {
         auto inner = entry(c.initValues(1), 0, "outer").initObject(2);
         entry(inner, 0, "n").setInteger(1);
         entry(inner, 1, "e").initList(0);
       },
       R"({"outer":{"e":[],"n":1}})"},
      {"later duplicate wins",
       [](auto c) {
         // Key "k" is set to text first and to an integer later. The later value wins, even with a
         // different kind.
         auto v = c.initValues(3);
         entry(v, 0, "k").setText("first");
         entry(v, 1, "other").setBoolean(true);
         entry(v, 2, "k").setInteger(2);
       },
       R"({"k":2,"other":true})"},
      {"entry without a value reads as empty text",
       [](auto c) { c.initValues(1)[0].setKey("k"); }, R"({"k":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto context = s.init<w::ModuleContext>();
    context.setId("m");
    c.build(context.initConfig());
    auto read = module_context_from_capnp(s.read<w::ModuleContext>());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // nlohmann's equality compares integers and floats by value, so 1 and 1.0 would compare equal
    // here. The dump comparison on the next line tells them apart.
    EXPECT_EQ(read->config, nlohmann::json::parse(c.expected));
    EXPECT_EQ(read->config.dump(), nlohmann::json::parse(c.expected).dump());  // integers stay integers
  }
}

TEST(ConfigWire, BadEntriesFail) {
  struct Case {
    const char* name;
    void (*build)(w::ModuleConfig::Builder);
    testing::Matcher<std::string> expected;
  };
  const Case cases[] = {
      {"values not a list", [](auto c) { put_struct(any(c), 0); }, library_fault("Failed to read config: ")},
      {"key not UTF-8",
       [](auto c) {
         // A context that is otherwise full, whose config fails in exactly one place per case.
         auto values = c.initValues(1);
         values[0].setKey(text(k_bad_utf8));
         values[0].initValue().setInteger(1);
       },
       testing::Eq(std::string("Invalid UTF-8 in config.key: ") + k_bad_utf8_text)},
      {"text not UTF-8", [](auto c) { entry(c.initValues(1), 0, "k").setText(text(k_bad_utf8)); },
       testing::Eq(std::string("Invalid UTF-8 in config.text: ") + k_bad_utf8_text)},
      {"unknown kind", [](auto c) { put16(any(entry(c.initValues(1), 0, "k")), 0, 6); },
       testing::Eq("Failed to read config value: " + out_of_schema(6))},
      {"unknown kind inside a list",
       [](auto c) {
         auto list = entry(c.initValues(1), 0, "k").initList(2);
         list[0].setInteger(1);
         // The bad kind is in the second list element, after a valid one, so elements inside lists
         // are checked too.
         put16(any(list[1]), 0, 0xffff);
       },
       testing::Eq("Failed to read config value: " + out_of_schema(0xffff))},
      {"value not a struct", [](auto c) { put_text(any(c.initValues(1)[0]), 1, "x"); },
       library_fault("Failed to read config value: ")},
      {"list not a list",
       [](auto c) {
         auto v = entry(c.initValues(1), 0, "k");
         v.initList(0);
         // The union still says list, but slot 0 now holds a struct, so the list read fails with
         // the config value prefix.
         put_struct(any(v), 0);
       },
       library_fault("Failed to read config value: ")},
      {"object key inside", [](auto c) { entry(c.initValues(1), 0, "k").initObject(1)[0].setKey(text(k_bad_utf8)); },
       testing::Eq(std::string("Invalid UTF-8 in config.key: ") + k_bad_utf8_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto context = s.init<w::ModuleContext>();
    fill_module_context(context);
    c.build(context.initConfig());
    EXPECT_THAT(failure(module_context_from_capnp(s.read<w::ModuleContext>())), c.expected);
  }
}

// Each nested list costs two levels of the reader's limit (the list, then its
// element struct), so 20 lists fit within 64 and 40 do not.
TEST(ConfigWire, NestingIsBoundedByTheReaderLimit) {
  for (int depth : {20, 40}) {
    SCOPED_TRACE(depth);
    capnp::MallocMessageBuilder message;
    auto context = message.initRoot<w::ModuleContext>();
    context.setId("m");
    auto value = entry(context.initConfig().initValues(1), 0, "deep");
    // Each step replaces the value with element 0 of a new one-element list, adding one list and
    // one element struct of depth.
    for (int i = 0; i < depth; ++i) value = value.initList(1)[0];
    value.setInteger(7);

    auto words = capnp::messageToFlatArray(message);
    // Reading through a flat array applies reader_options, including its nesting limit, which a
    // builder-backed read would not.
    capnp::FlatArrayMessageReader reader(words, reader_options());
    auto read = module_context_from_capnp(reader.getRoot<w::ModuleContext>());
    if (depth == 20) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      const nlohmann::json* at = &read->config["deep"];
      // Walks down through element 0 of each nested list to the innermost value, which must still
      // be the integer 7.
      for (int i = 0; i < depth; ++i) at = &(*at)[0];
      EXPECT_EQ(*at, 7);
    } else {
      EXPECT_THAT(failure(read), library_fault("Failed to read config value: "));
    }
  }
}

}  // namespace
