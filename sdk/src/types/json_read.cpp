/*
 * Implements a pull reader for JSON that hands out one token at a time. scan runs a small grammar
 * on expect_ and on a stack open_ (true for an object, false for an array). It consumes
 * punctuation itself and stores the next value or bracket as the single lookahead token. peek
 * fills that lookahead, and next hands it over and moves consumed_, which is where later type,
 * length and field faults are reported. The first grammar fault is kept in failed_ and returned by
 * every later peek and finish. The typed readers, the container steppers and the record cursor are
 * all built on peek and next.
 */
#include "qor/sdk/json_read.hpp"
#include "qor/sdk/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace qor::sdk::json {

namespace {

// nlohmann's lexer does the byte-level work (string escapes, surrogate pairs,
// UTF-8 checks, number classification and conversion). It is only ever started
// at the first byte of a string, number or literal: the grammar, whitespace and
// punctuation are ours, so that faults and positions follow our rules and a
// skipped value costs no recursion.
using Lexer = nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::contiguous_bytes_input_adapter>;
using LexToken = Lexer::token_type;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// These are the only bytes that can begin a string, number or literal. Anything else is refused as
// "expected value" before the lexer runs.
bool starts_scalar(char c) noexcept {
  return c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n';
}

// Shortest text that reads back as the same double, always with a decimal
// point or an exponent so that it never looks like an integer.
std::string format_float(double value) {
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  // If to_chars reports an error, the result is empty.
  std::string out(buf.data(), ec == std::errc{} ? end : buf.data());
  // Appends ".0" only to pure digit text. 2.0 gives "2.0" and -0.0 gives "-0.0", while "1e+300"
  // already has an exponent and is left as it is.
  if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
  return out;
}


std::string backquoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  Position position;
  position.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  position.column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
  return position;
}

// Names a token for fault messages. A key and a string read alike, and the opening and closing
// brackets of a container give the same word.
std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Boolean: return token.boolean ? "boolean `true`" : "boolean `false`";
    case TokenKind::Number:
      switch (token.number) {
        case NumberKind::Unsigned: return "integer " + backquoted(std::to_string(token.unsigned_value));
        case NumberKind::Negative: return "integer " + backquoted(std::to_string(token.negative_value));
        case NumberKind::Float: return "floating point " + backquoted(format_float(token.float_value));
      }
      break;
    case TokenKind::String:
    case TokenKind::Key: {
      std::string out = "string ";
      append_debug_text(out, token.text);
      return out;
    }
    case TokenKind::BeginObject:
    case TokenKind::EndObject: return "map";
    case TokenKind::BeginArray:
    case TokenKind::EndArray: return "sequence";
    case TokenKind::End: break;
  }
  return "end of input";
}

// ---- faults -----------------------------------------------------------------

QorError Reader::fault_at(std::string_view text, std::size_t offset) const {
  // Positions are computed over the whole input text_, whatever offset the caller passes.
  const Position at = position_of(text_, offset);
  std::string message(text);
  message += " at line ";
  message += std::to_string(at.line);
  message += " column ";
  message += std::to_string(at.column);
  return QorError::invalid_message(std::move(message));
}

// Reports at consumed_, which is the end of the last token handed out by next.
QorError Reader::fault(std::string_view text) const { return fault_at(text, consumed_); }

QorError Reader::invalid_type(const Token& found, std::string_view what) const {
  std::string text = "invalid type: " + describe(found) + ", expected ";
  text += what;
  // A container of the wrong kind is refused before its bracket is read.
  const bool container = found.kind == TokenKind::BeginObject || found.kind == TokenKind::BeginArray;
  return fault_at(text, container ? found.begin : found.end);
}

QorError Reader::invalid_value(const Token& found, std::string_view what) const {
  std::string text = "invalid value: " + describe(found) + ", expected ";
  text += what;
  return fault_at(text, found.end);
}

// Reported at consumed_, so a short record's fault stands just after its closing bracket.
QorError Reader::invalid_length(std::size_t length, std::string_view what) const {
  std::string text = "invalid length " + std::to_string(length) + ", expected ";
  text += what;
  return fault(text);
}

QorError Reader::duplicate_field(std::string_view key) const { return fault("duplicate field " + backquoted(key)); }

QorError Reader::missing_field(std::string_view key) const { return fault("missing field " + backquoted(key)); }

// Storing the fault makes the reader stop for good: peek and finish repeat it instead of scanning
// on.
std::unexpected<QorError> Reader::grammar_fault(std::string_view text, std::size_t offset) {
  failed_ = fault_at(text, offset);
  return std::unexpected<QorError>(*failed_);
}

// ---- scanning ---------------------------------------------------------------

Result<void> Reader::produce(Token token) {
  // Runs when a token is scanned, not when it is consumed, so the grammar state is always one
  // token ahead of consumed_. offset_ moves past the token so the next scan starts after it.
  offset_ = token.end;
  switch (token.kind) {
    case TokenKind::BeginObject:
      open_.push_back(true);
      expect_ = Expect::ObjectFirst;
      break;
    case TokenKind::BeginArray:
      open_.push_back(false);
      expect_ = Expect::ArrayFirst;
      break;
    case TokenKind::EndObject:
    case TokenKind::EndArray:
      open_.pop_back();
      expect_ = after_value();
      break;
    case TokenKind::Key:
      expect_ = Expect::Colon;
      break;
    case TokenKind::End:
      expect_ = Expect::Finished;
      break;
    default:
      expect_ = after_value();
      break;
  }
  lookahead_ = std::move(token);
  return {};
}

// Loops over colons and commas, which advance offset_ without yielding a token, and returns after
// producing exactly one token or a fault. A fault stands one byte past the offending character, or
// at the text size on end of input.
Result<void> Reader::scan() {
  const std::size_t size = text_.size();
  auto structural = [](TokenKind kind, std::size_t at) {
    Token token;
    token.kind = kind;
    token.begin = at;
    token.end = at + 1;
    return token;
  };
  for (;;) {
    std::size_t at = offset_;
    while (at < size && is_space(text_[at])) ++at;
    const bool at_end = at == size;
    const char c = at_end ? '\0' : text_[at];
    switch (expect_) {
      case Expect::Colon:
        if (at_end) return grammar_fault("EOF while parsing an object", size);
        // For example, {"a" 1} faults here, one byte past the '1'.
        if (c != ':') return grammar_fault("expected `:`", at + 1);
        offset_ = at + 1;
        expect_ = Expect::Value;
        continue;

      case Expect::Separator: {
        const bool object = open_.back();
        if (at_end) return grammar_fault(object ? "EOF while parsing an object" : "EOF while parsing a list", size);
        // A closing bracket that does not match the open container falls through to the comma
        // check and faults there.
        if (c == (object ? '}' : ']')) return produce(structural(object ? TokenKind::EndObject : TokenKind::EndArray, at));
        if (c != ',') return grammar_fault(object ? "expected `,` or `}`" : "expected `,` or `]`", at + 1);
        offset_ = at + 1;
        expect_ = object ? Expect::Key : Expect::ArrayValue;
        continue;
      }

      case Expect::ObjectFirst:
      case Expect::Key:
        if (at_end) {
          return grammar_fault(expect_ == Expect::ObjectFirst ? "EOF while parsing an object" : "EOF while parsing a value",
                               size);
        }
        if (c == '}') {
          // A '}' straight after a comma, as in {"a":1,}, is refused, while {} closes the empty
          // object.
          if (expect_ == Expect::Key) return grammar_fault("trailing comma", at + 1);
          return produce(structural(TokenKind::EndObject, at));
        }
        if (c != '"') return grammar_fault("key must be a string", at + 1);
        return scan_scalar(at, true);

      case Expect::Document:
      case Expect::Value:
      case Expect::ArrayFirst:
      case Expect::ArrayValue:
        if (at_end) {
          return grammar_fault(expect_ == Expect::ArrayFirst ? "EOF while parsing a list" : "EOF while parsing a value",
                               size);
        }
        // [] closes an empty list, but [1,] is a trailing comma.
        if (c == ']' && expect_ == Expect::ArrayFirst) return produce(structural(TokenKind::EndArray, at));
        if (c == ']' && expect_ == Expect::ArrayValue) return grammar_fault("trailing comma", at + 1);
        if (c == '{') return produce(structural(TokenKind::BeginObject, at));
        if (c == '[') return produce(structural(TokenKind::BeginArray, at));
        if (!starts_scalar(c)) return grammar_fault("expected value", at + 1);
        return scan_scalar(at, false);

      // After the top-level value only whitespace may remain. Once the End token has been
      // produced, Finished yields it again on every later scan.
      case Expect::End:
        if (!at_end) return grammar_fault("trailing characters", at + 1);
        [[fallthrough]];
      case Expect::Finished: {
        Token token;
        token.begin = token.end = at;
        return produce(std::move(token));
      }
    }
  }
}

// The lexer is started on the rest of the text from at, and its read count gives the token's end
// offset.
Result<void> Reader::scan_scalar(std::size_t at, bool key) {
  const char first = text_[at];
  Lexer lexer(nlohmann::detail::input_adapter(text_.data() + at, text_.data() + text_.size()));
  const LexToken type = lexer.scan();
  // Bytes the lexer took; one more than there were when it ran into the end.
  const std::size_t end = at + lexer.get_position().chars_read_total;

  Token token;
  token.begin = at;
  token.end = end;
  switch (type) {
    case LexToken::value_string:
      token.kind = key ? TokenKind::Key : TokenKind::String;
      token.text = std::move(lexer.get_string());
      break;
    case LexToken::literal_null:
      token.kind = TokenKind::Null;
      break;
    case LexToken::literal_true:
    case LexToken::literal_false:
      token.kind = TokenKind::Boolean;
      token.boolean = type == LexToken::literal_true;
      break;
    case LexToken::value_unsigned:
    case LexToken::value_integer:
    case LexToken::value_float:
      token.kind = TokenKind::Number;
      // Numbers keep their source text as well, which the leading-zero check below relies on.
      token.text = std::string(text_.substr(at, end - at));
      if (type == LexToken::value_unsigned) {
        token.unsigned_value = lexer.get_number_unsigned();
      } else if (type == LexToken::value_integer && lexer.get_number_integer() == 0) {
        token.unsigned_value = 0;  // "-0" is the integer 0
      } else if (type == LexToken::value_integer) {
        token.number = NumberKind::Negative;
        token.negative_value = lexer.get_number_integer();
      } else {
        token.number = NumberKind::Float;
        token.float_value = lexer.get_number_float();
        // A float that overflows to infinity, such as 1e400, is refused.
        if (!std::isfinite(token.float_value)) return grammar_fault("number out of range", end);
      }
      // JSON allows no leading zero: "01" is no number followed by another.
      if ((token.text == "0" || token.text == "-0") && end < text_.size() && is_digit(text_[end])) {
        // For example, in "01" the lexer stops after the 0, end points at the 1, and the fault is
        // reported one byte past it.
        return grammar_fault("invalid number", end + 1);
      }
      break;
    case LexToken::parse_error: {
      // For example, an unclosed "abc runs the lexer past the last byte.
      const bool ran_out = end > text_.size();
      if (ran_out && first == '"') return grammar_fault("EOF while parsing a string", text_.size());
      const std::string_view message = lexer.get_error_message();
      // For example, "tru" at the end of the input is an EOF fault, while "trux" gives "expected
      // ident".
      if (message == "invalid literal") {
        return grammar_fault(ran_out ? "EOF while parsing a value" : "expected ident", end);
      }
      return grammar_fault(message, end);
    }
    default:
      // The lexer only ever starts at a string, a number or a literal.
      return grammar_fault("expected value", at + 1);
  }
  return produce(std::move(token));
}

// ---- tokens -----------------------------------------------------------------

Result<const Token*> Reader::peek() {
  // A stored fault wins. Otherwise the lookahead is scanned lazily, once, and stays until next
  // takes it.
  if (failed_) return fail(*failed_);
  if (!lookahead_) {
    if (auto scanned = scan(); !scanned) return fail(std::move(scanned.error()));
  }
  return &*lookahead_;
}

// Taking the token is what moves consumed_, so faults raised afterwards point just past it.
Result<Token> Reader::next() {
  if (auto peeked = peek(); !peeked) return fail(std::move(peeked.error()));
  Token token = std::move(*lookahead_);
  lookahead_.reset();
  consumed_ = token.end;
  return token;
}

// Consumes exactly one value. A scalar ends the skip at once, and a container is walked until its
// closing bracket.
Result<void> Reader::skip_value() {
  auto first = next();
  if (!first) return fail(std::move(first.error()));
  if (first->is_scalar()) return {};
  if (first->kind != TokenKind::BeginObject && first->kind != TokenKind::BeginArray) {
    // The first token is a closing bracket or the end of input, which cannot start a value.
    return fail(fault_at("expected value", first->begin + 1));
  }
  // A count is all the skip needs: the grammar already pairs the brackets.
  for (std::size_t depth = 1; depth > 0;) {
    auto peeked = peek();
    if (!peeked) return fail(std::move(peeked.error()));
    const TokenKind kind = (*peeked)->kind;
    if (kind == TokenKind::BeginObject || kind == TokenKind::BeginArray) ++depth;
    if (kind == TokenKind::EndObject || kind == TokenKind::EndArray) --depth;
    // Each token is dropped and consumed_ advanced just as next would.
    consumed_ = lookahead_->end;
    lookahead_.reset();
  }
  return {};
}

// Succeeds only when a value has been read, no container is still open and nothing but the End
// token is pending. The input must then end there.
Result<void> Reader::finish() {
  if (failed_) return fail(*failed_);
  const bool value_pending = lookahead_ && lookahead_->kind != TokenKind::End;
  if (!open_.empty() || expect_ == Expect::Document || value_pending) {
    return fail(fault("the value has not been read to its end"));
  }
  auto token = next();
  if (!token) return fail(std::move(token.error()));
  if (token->kind != TokenKind::End) return fail(fault_at("trailing characters", token->begin + 1));
  return {};
}

// ---- typed values -------------------------------------------------------------

std::unexpected<QorError> Reader::wrong_kind(std::string_view what) {
  const Token& found = *lookahead_;
  if (found.is_scalar()) {
    // The scalar is read whole, so the fault stands just after it.
    auto token = next();
    // The scalar is consumed so that invalid_type reports at its end.
    return std::unexpected<QorError>(invalid_type(*token, what));
  }
  if (found.kind == TokenKind::BeginObject || found.kind == TokenKind::BeginArray) {
    return std::unexpected<QorError>(invalid_type(found, what));
  }
  // Not a value at all: the caller asked for one where the grammar has none.
  return std::unexpected<QorError>(fault_at("expected value", found.begin + 1));
}

// `what` names the expected item in the fault text, as in "invalid type: integer `1`, expected
// ...".
Result<std::string> Reader::read_string(std::string_view what) {
  auto peeked = peek();
  if (!peeked) return fail(std::move(peeked.error()));
  if ((*peeked)->kind != TokenKind::String) return wrong_kind(what);
  return std::move(next()->text);
}

Result<std::optional<std::string>> Reader::read_optional_string(std::string_view what) {
  auto peeked = peek();
  if (!peeked) return fail(std::move(peeked.error()));
  // null is consumed and read as an absent string.
  if ((*peeked)->kind == TokenKind::Null) {
    (void)next();
    return std::optional<std::string>();
  }
  if ((*peeked)->kind != TokenKind::String) return wrong_kind(what);
  return std::optional<std::string>(std::move(next()->text));
}

Result<std::uint64_t> Reader::read_u64(std::string_view what) {
  auto peeked = peek();
  if (!peeked) return fail(std::move(peeked.error()));
  const Token& found = **peeked;
  if (found.kind == TokenKind::Number && found.number == NumberKind::Unsigned) return next()->unsigned_value;
  // A negative integer is the right kind with the wrong value: -5 gives "invalid value: integer
  // `-5`, expected ...". A float such as 1.5 goes to wrong_kind as an invalid type instead.
  if (found.kind == TokenKind::Number && found.number == NumberKind::Negative) {
    auto token = next();
    return fail(invalid_value(*token, what));
  }
  return wrong_kind(what);
}

Result<bool> Reader::read_bool(std::string_view what) {
  auto peeked = peek();
  if (!peeked) return fail(std::move(peeked.error()));
  if ((*peeked)->kind != TokenKind::Boolean) return wrong_kind(what);
  return next()->boolean;
}

Result<std::vector<std::string>> Reader::read_string_list() {
  return read_list([this] { return read_string(); });
}

// ---- containers ---------------------------------------------------------------

Result<void> Reader::begin_list(std::string_view what) {
  auto peeked = peek();
  if (!peeked) return fail(std::move(peeked.error()));
  if ((*peeked)->kind != TokenKind::BeginArray) return wrong_kind(what);
  (void)next();
  return {};
}

// True leaves the element in the lookahead for the caller to read. False consumes the ']'.
Result<bool> Reader::next_element() {
  auto peeked = peek();
  if (!peeked) return fail(std::move(peeked.error()));
  if ((*peeked)->kind == TokenKind::EndArray) {
    (void)next();
    return false;
  }
  return true;
}

Result<void> Reader::begin_object(std::string_view what) {
  auto peeked = peek();
  if (!peeked) return fail(std::move(peeked.error()));
  if ((*peeked)->kind != TokenKind::BeginObject) return wrong_kind(what);
  (void)next();
  return {};
}

// Returns nullopt after consuming '}'. The value that belongs to a returned key is still unread.
Result<std::optional<std::string>> Reader::next_key() {
  auto token = next();
  if (!token) return fail(std::move(token.error()));
  if (token->kind == TokenKind::EndObject) return std::optional<std::string>();
  if (token->kind != TokenKind::Key) return fail(fault_at("expected a key", token->begin + 1));
  return std::optional<std::string>(std::move(token->text));
}

// ---- records --------------------------------------------------------------------

Result<RecordCursor> Reader::begin_record(const RecordShape& shape) {
  auto peeked = peek();
  if (!peeked) return fail(std::move(peeked.error()));
  const TokenKind kind = (*peeked)->kind;
  if (kind != TokenKind::BeginObject && kind != TokenKind::BeginArray) return wrong_kind(shape.name);
  (void)next();
  return RecordCursor(shape, kind == TokenKind::BeginObject ? RecordForm::Object : RecordForm::Array);
}

Result<std::optional<std::size_t>> Reader::next_field(RecordCursor& record) {
  const RecordShape& shape = *record.shape_;
  const std::size_t count = shape.fields.size();

  // Array form: the element position is the field index.
  if (record.form_ == RecordForm::Array) {
    auto more = next_element();
    if (!more) return fail(std::move(more.error()));
    const std::size_t index = record.elements_;
    if (!*more) {
      // Fields past the end take their defaults, unless one of them has none.
      if ((shape.required & ~leading_fields(index)) != 0) {
        std::string what(shape.name);
        what += " with " + std::to_string(count) + " elements";
        // For example, a shape of 3 fields closed after 1 element reads "invalid length 1,
        // expected Name with 3 elements", where Name is the shape's name.
        return fail(invalid_length(index, what));
      }
      return std::optional<std::size_t>();
    }
    // An element past the last field is refused at that element.
    if (index == count) return fail(fault_at("trailing characters", (*peek())->begin + 1));
    ++record.elements_;
    // Array indices are recorded too, so both forms track present fields the same way.
    record.present_.insert(index);
    return std::optional<std::size_t>(index);
  }

  // Object form: keys that are not field names have their values skipped, and a second copy of a
  // known key is a fault. The caller reads the value of each returned index.
  for (;;) {
    auto key = next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const auto known = std::find(shape.fields.begin(), shape.fields.end(), **key);
    if (known == shape.fields.end()) {
      if (auto skipped = skip_value(); !skipped) return fail(std::move(skipped.error()));
      continue;
    }
    const auto index = static_cast<std::size_t>(known - shape.fields.begin());
    if (record.present_.contains(index)) return fail(duplicate_field(shape.fields[index]));
    record.present_.insert(index);
    return std::optional<std::size_t>(index);
  }
  // Runs at '}'. Bit i of required marks field i, so a mask of 0b101 demands fields 0 and 2.
  for (std::size_t i = 0; i < count; ++i) {
    if (((shape.required >> i) & 1) != 0 && !record.present_.contains(i)) return fail(missing_field(shape.fields[i]));
  }
  return std::optional<std::size_t>();
}

}  // namespace qor::sdk::json
