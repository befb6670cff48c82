#pragma once
// Strict reading of JSON text into records, one token at a time.
//
// A json::Reader walks one JSON document (RFC 8259, UTF-8) from left to right
// and checks the grammar as it goes; no document tree is built. Record readers
// are written by hand on top of it, so that every fault text and position
// stays under our control. A typical reader:
//
//   struct Range { std::uint64_t from = 0; std::uint64_t to = 0; };
//
//   Result<Range> read_range(json::Reader& r) {
//     static constexpr std::string_view keys[] = {"from", "to"};
//     static constexpr json::RecordShape shape{"struct Range", keys, json::leading_fields(2)};
//     Range range;
//     auto present = r.read_record(shape, [&](std::size_t field) -> Result<void> {
//       auto value = r.read_u64();
//       if (!value) return fail(std::move(value.error()));
//       (field == 0 ? range.from : range.to) = *value;
//       return {};
//     });
//     if (!present) return fail(std::move(present.error()));
//     return range;
//   }
//
//   Result<Range> range = json::read_document(text, read_range);
//
// The rules every reader gets from this layer:
// - exactly one value, with only space, tab, line feed or carriage return
//   around it ("trailing characters" for anything else after it); no comments,
//   no byte-order mark, no comma before a closing bracket ("trailing comma");
// - strings are checked for UTF-8 and their escapes (surrogate pairs
//   included) are decoded, keys too, before anyone compares them;
// - a value that nobody wants is skipped whole, checked for well-formedness,
//   however deeply it nests: nothing here recurses, the open containers cost
//   one bit each;
// - a fault stops the reading; its text ends with " at line {l} column {c}".
//
// Positions. Lines count from 1. The column is the number of bytes read so far
// on that line, which is the column (counted from 1) of the last byte the
// reader looked at, and 0 when it has read nothing of that line yet. Where each
// fault stops:
// - a grammar fault: at the byte that broke the grammar (the stray byte, the
//   bracket after a trailing comma, the first byte after the value for
//   "trailing characters");
// - end of input: at the end of the text;
// - a scalar of the wrong kind: just after it; a map or sequence of the wrong
//   kind: just before its opening bracket;
// - "duplicate field": just after the repeated key, before its value;
// - "missing field" and "invalid length": just after the closing bracket;
// - a record array with an element too many: at the first byte of that element.
//
// Faults are QorErrors of code InvalidMessage whose message is the fault text
// with its position. Callers that report them under another code or prefix
// (such as "JSON deserialization failed: ") build their own error around
// `error.message`.
//
// After a fault the reader is spent: stop reading and pass the fault on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/sdk/error.hpp"

namespace qor::sdk::json {

// A place in the text, counted as described above.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The position of a byte offset in `text` (offsets past the end count as the end).
Position position_of(std::string_view text, std::size_t offset) noexcept;

enum class TokenKind : std::uint8_t {
  Null,
  Boolean,
  Number,
  String,
  BeginObject,
  Key,          // a member's key; the reader has not yet read the ':' after it
  EndObject,
  BeginArray,
  EndArray,
  End,          // the document is over: only whitespace followed its value
};

enum class NumberKind : std::uint8_t {
  Unsigned,  // an integer from 0 to 2^64 - 1, written without fraction or exponent ("-0" included)
  Negative,  // an integer from -2^63 to -1, written without fraction or exponent
  Float,     // a fraction or an exponent, or an integer outside both ranges above
};

struct Token {
  TokenKind kind = TokenKind::End;
  bool boolean = false;                     // Boolean
  NumberKind number = NumberKind::Unsigned; // Number
  std::uint64_t unsigned_value = 0;         // Number, Unsigned
  std::int64_t negative_value = 0;          // Number, Negative
  double float_value = 0;                   // Number, Float (always finite)
  std::string text;                         // String, Key: decoded; Number: as written
  std::size_t begin = 0;                    // byte offset of the token's first byte
  std::size_t end = 0;                      // byte offset just after its last byte

  bool is_scalar() const noexcept {
    return kind == TokenKind::Null || kind == TokenKind::Boolean || kind == TokenKind::Number ||
           kind == TokenKind::String;
  }
};

// How a value is named in "invalid type" and "invalid value" faults: "null",
// "map", "sequence", `boolean `true``, `integer `5``, `integer `-1``,
// `floating point `1.5``, `string "abc"` (quotes, backslashes and control
// characters escaped).
std::string describe(const Token& token);

// A record that can be written as an object or as an array.
struct RecordShape {
  std::string_view name;                     // what invalid-type faults expect: "struct ModuleInfo"
  std::span<const std::string_view> fields;  // keys in declaration order, the order of the array form (at most 64)
  std::uint64_t required = 0;                // bit i: fields[i] has no default
};

// The mask of the first n fields, for RecordShape::required.
constexpr std::uint64_t leading_fields(std::size_t n) noexcept {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// Which fields of a record were present.
class FieldSet {
 public:
  bool contains(std::size_t field) const noexcept { return field < 64 && ((bits_ >> field) & 1) != 0; }
  void insert(std::size_t field) noexcept { bits_ |= std::uint64_t{1} << field; }
  std::uint64_t bits() const noexcept { return bits_; }
  friend bool operator==(const FieldSet&, const FieldSet&) = default;

 private:
  std::uint64_t bits_ = 0;
};

enum class RecordForm : std::uint8_t { Object, Array };

// A record being read field by field; see Reader::begin_record.
class RecordCursor {
 public:
  RecordForm form() const noexcept { return form_; }
  const FieldSet& present() const noexcept { return present_; }

 private:
  friend class Reader;
  RecordCursor(const RecordShape& shape, RecordForm form) : shape_(&shape), form_(form) {}

  const RecordShape* shape_;
  RecordForm form_;
  std::size_t elements_ = 0;  // array form: elements handed out so far
  FieldSet present_;
};

class Reader {
 public:
  // `text` must outlive the reader.
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::string_view text() const noexcept { return text_; }

  // ---- tokens --------------------------------------------------------------

  // The next token, read but not consumed. The pointer stays valid until the
  // next call that consumes.
  [[nodiscard]] Result<const Token*> peek();
  // Consumes and returns the next token.
  [[nodiscard]] Result<Token> next();
  // Consumes one whole value: a scalar, or a container with all it holds.
  [[nodiscard]] Result<void> skip_value();
  // Called once the document's value has been read: only whitespace may follow.
  [[nodiscard]] Result<void> finish();

  // ---- typed values: each consumes exactly one value ------------------------
  // `what` names the expectation in the fault: "invalid type: {found}, expected {what}".

  [[nodiscard]] Result<std::string> read_string(std::string_view what = "a string");
  // null reads as none.
  [[nodiscard]] Result<std::optional<std::string>> read_optional_string(std::string_view what = "a string");
  // A negative integer is "invalid value: integer `-1`, expected {what}"; a
  // fraction, an exponent or an integer above 2^64 - 1 is an invalid type.
  [[nodiscard]] Result<std::uint64_t> read_u64(std::string_view what = "u64");
  [[nodiscard]] Result<bool> read_bool(std::string_view what = "a boolean");
  // An array of strings; anything else is an invalid type "a sequence", an
  // element that is no string an invalid type "a string".
  [[nodiscard]] Result<std::vector<std::string>> read_string_list();

  // An array whose elements `read_element()` reads one by one; it must consume
  // exactly one value and yield a Result.
  template <class ReadElement>
  auto read_list(ReadElement&& read_element, std::string_view what = "a sequence")
      -> Result<std::vector<typename std::invoke_result_t<ReadElement&>::value_type>>;

  // ---- containers ----------------------------------------------------------

  // Consumes the '[' of an array; anything else is an invalid type `what`.
  [[nodiscard]] Result<void> begin_list(std::string_view what = "a sequence");
  // Inside an array: true when another element follows (left for the caller
  // to read); false when the array is over, its ']' consumed.
  [[nodiscard]] Result<bool> next_element();
  // Consumes the '{' of an object; anything else is an invalid type `what`.
  [[nodiscard]] Result<void> begin_object(std::string_view what);
  // Inside an object: the next key, its value left for the caller to read;
  // none when the object is over, its '}' consumed.
  [[nodiscard]] Result<std::optional<std::string>> next_key();

  // ---- records -------------------------------------------------------------

  // Starts a record in either form; any other value is an invalid type
  // `shape.name`. `shape` must outlive the cursor.
  [[nodiscard]] Result<RecordCursor> begin_record(const RecordShape& shape);
  // The index of the next field, with the reader at its value, which the
  // caller must consume; none when the record is over. Object form: members
  // in any order, unknown keys skipped with their values, a known key met a
  // second time is "duplicate field `k`" (raised before its value); at the
  // '}' the first absent required field in declaration order is "missing
  // field `k`". Array form: elements fill the fields in order; an array that
  // ends before a required field is "invalid length {n}, expected {name} with
  // {fields} elements", an element beyond the last field is "trailing
  // characters".
  [[nodiscard]] Result<std::optional<std::size_t>> next_field(RecordCursor& record);
  // The loop over next_field: calls `read_field(index)` (which yields a
  // Result<void>) for each field present and returns which were.
  template <class ReadField>
  [[nodiscard]] Result<FieldSet> read_record(const RecordShape& shape, ReadField&& read_field);

  // ---- faults --------------------------------------------------------------

  // Just after the last consumed token.
  Position position() const noexcept { return position_of(text_, consumed_); }
  // "{text} at line {l} column {c}", at the current position or at a byte offset.
  QorError fault(std::string_view text) const;
  QorError fault_at(std::string_view text, std::size_t offset) const;

  QorError invalid_type(const Token& found, std::string_view what) const;
  QorError invalid_value(const Token& found, std::string_view what) const;
  QorError invalid_length(std::size_t length, std::string_view what) const;
  QorError duplicate_field(std::string_view key) const;
  QorError missing_field(std::string_view key) const;

 private:
  enum class Expect : std::uint8_t {
    Document,     // the document's value
    Value,        // a member's value, after its ':'
    ArrayFirst,   // the first element or ']', after '['
    ArrayValue,   // an element after ',' (a ']' here is a trailing comma)
    ObjectFirst,  // the first key or '}', after '{'
    Key,          // a key after ',' (a '}' here is a trailing comma)
    Colon,        // the ':' after a key, then the value
    Separator,    // ',' or the closing bracket of the innermost container
    End,          // only whitespace may remain
    Finished,     // the End token has been produced
  };

  [[nodiscard]] Result<void> scan();
  [[nodiscard]] Result<void> scan_scalar(std::size_t at, bool key);
  [[nodiscard]] Result<void> produce(Token token);
  std::unexpected<QorError> grammar_fault(std::string_view text, std::size_t offset);
  Expect after_value() const noexcept { return open_.empty() ? Expect::End : Expect::Separator; }
  // The fault of a typed read whose value, the peeked token, has the wrong kind.
  std::unexpected<QorError> wrong_kind(std::string_view what);

  std::string_view text_;
  std::size_t offset_ = 0;     // scanning goes on from here
  std::size_t consumed_ = 0;   // end of the last consumed token
  Expect expect_ = Expect::Document;
  std::vector<bool> open_;     // open containers, innermost last; true: object
  std::optional<Token> lookahead_;
  std::optional<QorError> failed_;
};

// Reads a whole document: `read_value(reader)` reads its one value (and yields
// a Result), then nothing but whitespace may follow.
template <class ReadValue>
auto read_document(std::string_view text, ReadValue&& read_value) -> std::invoke_result_t<ReadValue&, Reader&> {
  Reader reader(text);
  auto value = std::invoke(read_value, reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return fail(std::move(end.error()));
  return value;
}

// ---- template members ------------------------------------------------------

template <class ReadElement>
auto Reader::read_list(ReadElement&& read_element, std::string_view what)
    -> Result<std::vector<typename std::invoke_result_t<ReadElement&>::value_type>> {
  std::vector<typename std::invoke_result_t<ReadElement&>::value_type> list;
  if (auto begun = begin_list(what); !begun) return fail(std::move(begun.error()));
  for (;;) {
    auto more = next_element();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return list;
    auto element = std::invoke(read_element);
    if (!element) return fail(std::move(element.error()));
    list.push_back(std::move(*element));
  }
}

template <class ReadField>
Result<FieldSet> Reader::read_record(const RecordShape& shape, ReadField&& read_field) {
  auto record = begin_record(shape);
  if (!record) return fail(std::move(record.error()));
  for (;;) {
    auto field = next_field(*record);
    if (!field) return fail(std::move(field.error()));
    if (!*field) return record->present();
    if (Result<void> read = std::invoke(read_field, **field); !read) return fail(std::move(read.error()));
  }
}

}  // namespace qor::sdk::json
