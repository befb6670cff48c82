// Strict JSON reading: the token reader and the registry records built on it.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "qor/sdk/json_read.hpp"
#include "qor/sdk/module_info.hpp"

using namespace qor::sdk;

namespace qor::sdk {
// Lets gtest print ModuleInfo in failure messages instead of raw bytes. gtest finds PrintTo by
// argument-dependent lookup, so it has to sit in qor::sdk beside the type.
void PrintTo(const ModuleInfo& m, std::ostream* os) {
  *os << "ModuleInfo{" << m.name << ", " << m.version << ", " << m.tags.size() << " tags, "
      << m.capabilities.debug_string() << "}";
}
}  // namespace qor::sdk

namespace {

// Builds an expected record. Any list not given is empty, so info("m", "1") is a record with no
// tags and three empty capability lists.
ModuleInfo info(std::string name, std::string version, std::vector<std::string> tags = {},
                std::vector<std::string> provides = {}, std::vector<std::string> consumes = {},
                std::vector<std::string> events = {}) {
  return {std::move(name), std::move(version), std::move(tags),
          ModuleCapabilities{std::move(provides), std::move(consumes), std::move(events)}};
}

// The smallest valid record in object form, 54 characters long. Cases that append to it rely on
// that length: the second copy in k_record + k_record faults at column 55, and the x in k_record +
// " x" at column 56.
const std::string k_record = R"({"name":"m","version":"1","tags":[],"capabilities":{}})";

// Wraps inner in depth copies of open and close; nested(2, "[", "", "]") is "[[]]". An empty close
// leaves the nesting unterminated.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// ---- ModuleInfo ----------------------------------------------------------------

struct InfoCase {
  std::string document;
  std::variant<ModuleInfo, std::string> expected;  // the record, or the fault text
};

// A record is read either as an object keyed by field name or as an array of exactly four fields
// in order. Capabilities likewise take an object, or an array of at most three lists that fill
// provides, consumes and events in turn; a fourth list is trailing characters. Columns are
// 1-based. Scalar faults point at the token's last character, missing fields at the closing brace,
// and wrong containers at the character before the bracket.
TEST(ModuleInfoJson, ReadsOneRecord) {
  const std::vector<InfoCase> cases = {
      // Object form: empty lists, empty capability object or array.
      {k_record, info("m", "1")},
      {R"({"name":"m","version":"1","tags":[],"capabilities":[]})", info("m", "1")},
      {R"({"name":"m","version":"1","tags":[],"capabilities":[["a","b"]]})", info("m", "1", {}, {"a", "b"})},
      {R"({"name":"m","version":"1","tags":[],"capabilities":[["p"],["c"],["e"]]})",
       info("m", "1", {}, {"p"}, {"c"}, {"e"})},
      // Members in any order, duplicates inside lists kept, escapes decoded.
      {R"({"capabilities":{"events":["e"],"provides":["p","p"]},"tags":["a","a","\u00e9"],"version":"","name":"m"})",
       info("m", "", {"a", "a", "\xC3\xA9"}, {"p", "p"}, {}, {"e"})},
      // Unknown keys are skipped with their values, at any depth, in both records.
      {R"({"extra":{"a":[1,{"b":null}],"c":"x"},"name":"m","version":"1","tags":["t"],)"
       R"("capabilities":{"x":[[{}]],"consumes":["c"],"y":-1.5e3}})",
       info("m", "1", {"t"}, {}, {"c"})},
      {R"({"deep":)" + nested(100000, "[", "", "]") + R"(,"name":"m","version":"1","tags":[],"capabilities":{}})",
       info("m", "1")},
      // A key written with escapes counts as the key it decodes to.
      {R"({"\u006eame":"m","version":"1","tags":[],"capabilities":{}})", info("m", "1")},
      // Whitespace of the four kinds around and between tokens; one trailing line feed.
      {" \t\r\n{ \"name\" : \"m\" ,\r\n\"version\":\"1\",\"tags\":[ ],\"capabilities\":{ } }\n\t ", info("m", "1")},
      {k_record + "\n", info("m", "1")},
      // Array form.
      {R"(["m","1",["t"],{"provides":["p"]}])", info("m", "1", {"t"}, {"p"})},
      {R"(["m","1"])", "invalid length 2, expected struct ModuleInfo with 4 elements at line 1 column 9"},
      {"[]", "invalid length 0, expected struct ModuleInfo with 4 elements at line 1 column 2"},
      {R"(["m","1",[],{},5])", "trailing characters at line 1 column 16"},
      // Missing and repeated keys.
      {R"({"Name":"m","version":"1","tags":[],"capabilities":{}})", "missing field `name` at line 1 column 54"},
      {R"({"tags":[],"capabilities":{}})", "missing field `name` at line 1 column 29"},
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"m","version":"1","tags":[]})", "missing field `capabilities` at line 1 column 36"},
      {R"({"tags":["a"],"tags":["a"]})", "duplicate field `tags` at line 1 column 20"},
      {R"({"name":"a","name" x})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"m","version":"1","tags":[],"capabilities":{"events":[],"events":[]}})",
       "duplicate field `events` at line 1 column 72"},
      // Values of the wrong kind.
      {R"({"name":"m","version":"1","tags":null,"capabilities":{}})",
       "invalid type: null, expected a sequence at line 1 column 37"},
      {R"({"name":"m","version":"1","tags":[],"capabilities":null})",
       "invalid type: null, expected struct ModuleCapabilities at line 1 column 55"},
      {R"({"capabilities":"x"})", R"(invalid type: string "x", expected struct ModuleCapabilities at line 1 column 19)"},
      {R"({"capabilities":{"provides":null}})", "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"tags":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {"{\n  \"name\": \"m\",\n  \"version\": 1\n}", "invalid type: integer `1`, expected a string at line 3 column 14"},
      {"null", "invalid type: null, expected struct ModuleInfo at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected struct ModuleInfo at line 1 column 3)"},
      {R"({"name":"m","version":"1","tags":[],"capabilities":[[],[],[],[]]})",
       "trailing characters at line 1 column 62"},
      // The document around the record.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" ", "EOF while parsing a value at line 1 column 1"},
      {k_record + " x", "trailing characters at line 1 column 56"},
      {k_record + k_record, "trailing characters at line 1 column 55"},
      {R"({"name":"m","version":"1","tags":[],"capabilities":{},})", "trailing comma at line 1 column 55"},
      // A skipped value must still be well-formed.
      {R"({"x":[1,],"name":"m"})", "trailing comma at line 1 column 9"},
      {R"({"x":{"y":nul},"name":"m"})", "expected ident at line 1 column 14"},
  };
  // The trace is cut at 200 characters because one case is a document with 100000 nested brackets.
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.document.size() > 200 ? c.document.substr(0, 200) + "..." : c.document);
    const Result<ModuleInfo> got = module_info_from_json(c.document);
    // A ModuleInfo expectation means the read must succeed and compare equal. A string expectation
    // means it must fail with exactly that message and the InvalidMessage code.
    if (const auto* want = std::get_if<ModuleInfo>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, std::get<std::string>(c.expected));
      EXPECT_EQ(got.error().code, ErrorCode::InvalidMessage);
    }
  }
}

struct InfoListCase {
  std::string document;
  std::variant<std::vector<ModuleInfo>, std::string> expected;
};

// The document must be one array whose elements are records in either form. A lone record fails at
// column 0, before its brace, because nothing has been consumed yet.
TEST(ModuleInfoJson, ReadsListOfRecords) {
  const std::vector<InfoListCase> cases = {
      {"[]", std::vector<ModuleInfo>{}},
      {" [ ]\n", std::vector<ModuleInfo>{}},
      {"[" + k_record + R"(,["n","2",["t"],[["p"]]]])",
       std::vector<ModuleInfo>{info("m", "1"), info("n", "2", {"t"}, {"p"})}},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {k_record, "invalid type: map, expected a sequence at line 1 column 0"},
      // The first bad element fails the whole list.
      {"[" + k_record + R"(,{"name":"m"},5])", "missing field `version` at line 1 column 68"},
      {"[" + k_record + ",]", "trailing comma at line 1 column 57"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[] []", "trailing characters at line 1 column 4"},
  };
  for (const InfoListCase& c : cases) {
    SCOPED_TRACE(c.document);
    // No error code is checked here, only the message, and the first bad element decides it.
    const Result<std::vector<ModuleInfo>> got = module_info_list_from_json(c.document);
    if (const auto* want = std::get_if<std::vector<ModuleInfo>>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, std::get<std::string>(c.expected));
    }
  }
}

// ---- the generic layer -----------------------------------------------------------

enum class Read { U64, String, OptionalString, Bool, StringList, Skip, Window };

// A small record with required and defaulted fields, as the query payloads have.
Result<std::string> read_window(json::Reader& r) {
  // Key order also gives the array positions: from, to, limit. Per the cases, the first two are
  // required, while limit keeps its preset 500 when absent or when the array has only two
  // elements.
  static constexpr std::string_view keys[] = {"from", "to", "limit"};
  static constexpr json::RecordShape shape{"struct Window", keys, json::leading_fields(2)};
  std::uint64_t values[3] = {0, 0, 500};
  // read_record calls back with the index of each recognised key or array position. Unknown keys
  // such as "TO" are skipped, so {"from":1,"TO":2,"to":3} yields 1..3.
  auto present = r.read_record(shape, [&](std::size_t field) -> Result<void> {
    // The limit field is read under the name usize, so its type fault says "expected usize" while
    // from and to say "expected u64".
    auto value = r.read_u64(field == 2 ? "usize" : "u64");
    if (!value) return fail(std::move(value.error()));
    values[field] = *value;
    return {};
  });
  // The record result only carries faults; the field values live in values.
  if (!present) return fail(std::move(present.error()));
  return std::to_string(values[0]) + ".." + std::to_string(values[1]) + " limit " + std::to_string(values[2]);
}

// Passes a fault through unchanged, otherwise renders the value. For Result<void>, as from
// skip_value, the renderer takes no argument.
template <class T, class Render>
Result<std::string> render(Result<T> value, Render render) {
  if (!value) return fail(std::move(value.error()));
  if constexpr (std::is_void_v<T>) {
    return render();
  } else {
    return render(std::move(*value));
  }
}

// Reads `document` as one value of the kind `read` and renders it as text;
// a fault renders as its message.
std::string outcome(const std::string& document, Read read) {
  // read_document runs the callback on a Reader over the whole document. Per the cases, it then
  // rejects anything after the value except whitespace, including an embedded NUL byte.
  Result<std::string> got = json::read_document(document, [read](json::Reader& r) -> Result<std::string> {
    switch (read) {
      case Read::U64: return render(r.read_u64(), [](std::uint64_t v) { return std::to_string(v); });
      case Read::String: return render(r.read_string(), [](std::string s) { return "\"" + s + "\""; });
      case Read::OptionalString:
        return render(r.read_optional_string(),
                      [](std::optional<std::string> s) { return s ? "\"" + *s + "\"" : std::string("none"); });
      case Read::Bool: return render(r.read_bool(), [](bool b) { return std::string(b ? "true" : "false"); });
      case Read::StringList:
        return render(r.read_string_list(), [](std::vector<std::string> list) {
          std::string out;
          for (const auto& s : list) out += "<" + s + ">";
          return out;
        });
      case Read::Skip: return render(r.skip_value(), [] { return std::string("skipped"); });
      case Read::Window: return read_window(r);
    }
    // Reached only for a value outside the enum; it keeps every path of the lambda returning.
    return "";
  });
  // A fault becomes its message, so every case compares a single string.
  return got ? *got : got.error().message;
}

struct LayerCase {
  std::string document;
  Read read;
  std::string expected;
};

// Each case reads the whole document as one kind and compares the rendered value or fault text.
TEST(JsonReader, ValuesFaultsAndPositions) {
  // An integer above 2^64 - 1 falls back to floating point, so the fault names the float. A
  // negative one is reported as an integer only while it fits a signed 64-bit value:
  // -9223372036854775808 does, -9223372036854775809 does not. Exponents and fractions always make
  // a float, even 1e2. The found value is shown with its escapes re-rendered. Form feed,
  // byte-order mark, comments and single quotes are not accepted. Skipped values are still fully
  // checked.
  const std::vector<LayerCase> cases = {
      // Numbers: only integers from 0 to 2^64 - 1 written without fraction or exponent are u64.
      {"0", Read::U64, "0"},
      {" 18446744073709551615 ", Read::U64, "18446744073709551615"},
      {"-0", Read::U64, "0"},
      {"18446744073709551616", Read::U64,
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20"},
      {"-1", Read::U64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-9223372036854775808", Read::U64,
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"-9223372036854775809", Read::U64,
       "invalid type: floating point `-9223372036854775808.0`, expected u64 at line 1 column 20"},
      {"1.5", Read::U64, "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"30.0", Read::U64, "invalid type: floating point `30.0`, expected u64 at line 1 column 4"},
      {"1e2", Read::U64, "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
      {"2.5E-3", Read::U64, "invalid type: floating point `0.0025`, expected u64 at line 1 column 6"},
      {"1e400", Read::U64, "number out of range at line 1 column 5"},
      {"-1e400", Read::Skip, "number out of range at line 1 column 6"},
      {"01", Read::U64, "invalid number at line 1 column 2"},
      {"[-01]", Read::Skip, "invalid number at line 1 column 4"},
      {"-x", Read::U64, "invalid number; expected digit after '-' at line 1 column 2"},
      {"1.", Read::U64, "invalid number; expected digit after '.' at line 1 column 2"},
      // What was found instead, for each kind of value.
      {"\"5\"", Read::U64, "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {R"("q\"\n\u0001")", Read::U64, R"(invalid type: string "q\"\n\u{1}", expected u64 at line 1 column 13)"},
      {"true", Read::U64, "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"false", Read::String, "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {"null", Read::U64, "invalid type: null, expected u64 at line 1 column 4"},
      {"[5]", Read::U64, "invalid type: sequence, expected u64 at line 1 column 0"},
      {"\n  {}", Read::U64, "invalid type: map, expected u64 at line 2 column 2"},
      {"1", Read::Bool, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"true", Read::Bool, "true"},
      {"null", Read::OptionalString, "none"},
      {"\"\"", Read::OptionalString, "\"\""},
      {"7", Read::OptionalString, "invalid type: integer `7`, expected a string at line 1 column 1"},
      {R"(["a","b","a"])", Read::StringList, "<a><b><a>"},
      {"null", Read::StringList, "invalid type: null, expected a sequence at line 1 column 4"},
      {"[\"a\",1.5]", Read::StringList, "invalid type: floating point `1.5`, expected a string at line 1 column 8"},
      // Strings: escapes decoded, UTF-8 and escape faults.
      {R"("a\"b\\c\/d\b\f\n\r\t")", Read::String, "\"a\"b\\c/d\b\f\n\r\t\""},
      {R"("\u00e9\ud83d\ude00")", Read::String, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", Read::String,
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 8"},
      {R"("\ude00")", Read::String,
       "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF at line 1 column 7"},
      {R"("\x")", Read::String, "invalid string: forbidden character after backslash at line 1 column 3"},
      {R"("\u12G4")", Read::String, "invalid string: '\\u' must be followed by 4 hex digits at line 1 column 6"},
      {"\"a\tb\"", Read::String,
       "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 3"},
      {"\"\xFF\"", Read::String, "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\xC0\xAF\"", Read::String, "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"\"\xE2\x82\"", Read::String, "invalid string: ill-formed UTF-8 byte at line 1 column 4"},
      {"\"abc", Read::String, "EOF while parsing a string at line 1 column 4"},
      // The grammar, checked also in values that are only skipped.
      {" \t\r\n[ 1 , {\"a\" : null} ]\r\n", Read::Skip, "skipped"},
      {R"({"a":[{"b":[[],{}]},"s",-1.5e3,true,false,null],"c":{}})", Read::Skip, "skipped"},
      {"\f1", Read::Skip, "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", Read::Skip, "expected value at line 1 column 1"},
      {"// c\n1", Read::Skip, "expected value at line 1 column 1"},
      {"'a'", Read::Skip, "expected value at line 1 column 1"},
      {"[}", Read::Skip, "expected value at line 1 column 2"},
      {"[1,]", Read::Skip, "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", Read::Skip, "trailing comma at line 1 column 8"},
      {"[1 2]", Read::Skip, "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", Read::Skip, "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", Read::Skip, "expected `:` at line 1 column 6"},
      {"{1:2}", Read::Skip, "key must be a string at line 1 column 2"},
      {"trux", Read::Skip, "expected ident at line 1 column 4"},
      {"tru", Read::Skip, "EOF while parsing a value at line 1 column 3"},
      {"[", Read::Skip, "EOF while parsing a list at line 1 column 1"},
      {"[1", Read::Skip, "EOF while parsing a list at line 1 column 2"},
      {"[1,", Read::Skip, "EOF while parsing a value at line 1 column 3"},
      {"{", Read::Skip, "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", Read::Skip, "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", Read::Skip, "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", Read::Skip, "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", Read::Skip, "EOF while parsing a value at line 1 column 7"},
      // After the value: whitespace only.
      {"[1]\r\n", Read::Skip, "skipped"},
      {"1 2", Read::Skip, "trailing characters at line 1 column 3"},
      {std::string("{}\0", 3), Read::Skip, "trailing characters at line 1 column 3"},
      {"[1]\n\n  ]", Read::Skip, "trailing characters at line 3 column 3"},
      // Nesting far deeper than any record costs no stack.
      {nested(1000000, "[", "", "]"), Read::Skip, "skipped"},
      {nested(200000, "{\"a\":", "1", "}"), Read::Skip, "skipped"},
      {nested(100000, "[", "", ""), Read::Skip, "EOF while parsing a list at line 1 column 100000"},
      {nested(100000, "[", "", "") + "}", Read::Skip, "expected value at line 1 column 100001"},
      // Records with required and defaulted fields, in both forms.
      {R"({"to":2,"from":1})", Read::Window, "1..2 limit 500"},
      {R"({"from":1,"to":2,"limit":0})", Read::Window, "1..2 limit 0"},
      {R"({"from":1,"TO":2,"to":3})", Read::Window, "1..3 limit 500"},
      {R"({"to":1})", Read::Window, "missing field `from` at line 1 column 8"},
      {R"({"from":1})", Read::Window, "missing field `to` at line 1 column 10"},
      {R"({"from":1,"from":1})", Read::Window, "duplicate field `from` at line 1 column 16"},
      {R"({"from":1,"to":2,"limit":null})", Read::Window,
       "invalid type: null, expected usize at line 1 column 29"},
      {"[0,10]", Read::Window, "0..10 limit 500"},
      {"[0,10,7]", Read::Window, "0..10 limit 7"},
      {"[0]", Read::Window, "invalid length 1, expected struct Window with 3 elements at line 1 column 3"},
      {"[0,10,5,6]", Read::Window, "trailing characters at line 1 column 9"},
      {"[0,10,5,]", Read::Window, "trailing comma at line 1 column 9"},
      {"5", Read::Window, "invalid type: integer `5`, expected struct Window at line 1 column 1"},
  };
  // Long generated documents are cut to 60 characters in the trace. The 1000000-deep case only
  // passes if skipping does not recurse per level.
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.document.size() > 60 ? c.document.substr(0, 60) + "..." : c.document);
    EXPECT_EQ(outcome(c.document, c.read), c.expected);
  }
}

// Token offsets are 0-based byte offsets into the document, so the leading space puts the brace at
// 1. The End token begins at 58, the document's length, after the trailing space.
TEST(JsonReader, TokensCarryKindsValuesAndOffsets) {
  const std::string document = R"( {"a":[18446744073709551615,-2,3.5,"s",true,null],"b":{}} )";
  json::Reader r(document);
  struct Seen {
    json::TokenKind kind;
    std::string text;
    std::size_t begin;
  };
  std::vector<Seen> seen;
  for (;;) {
    // next is called until End; any fault fails the test at once.
    auto token = r.next();
    ASSERT_TRUE(token.has_value()) << token.error().message;
    seen.push_back({token->kind, token->text, token->begin});
    // Unsigned, Negative and Float number tokens each carry the parsed value in their own field;
    // here 2^64 - 1, -2 and 3.5.
    if (token->kind == json::TokenKind::Number && token->number == json::NumberKind::Unsigned) {
      EXPECT_EQ(token->unsigned_value, 18446744073709551615u);
    }
    if (token->kind == json::TokenKind::Number && token->number == json::NumberKind::Negative) {
      EXPECT_EQ(token->negative_value, -2);
    }
    if (token->kind == json::TokenKind::Number && token->number == json::NumberKind::Float) {
      EXPECT_EQ(token->float_value, 3.5);
    }
    if (token->kind == json::TokenKind::End) break;
  }
  using K = json::TokenKind;
  // Object keys come back as Key tokens, distinct from String values.
  const std::vector<std::pair<K, std::size_t>> want = {
      {K::BeginObject, 1}, {K::Key, 2},     {K::BeginArray, 6}, {K::Number, 7},  {K::Number, 28},
      {K::Number, 31},     {K::String, 35}, {K::Boolean, 39},   {K::Null, 44},   {K::EndArray, 48},
      {K::Key, 50},        {K::BeginObject, 54}, {K::EndObject, 55}, {K::EndObject, 56}, {K::End, 58},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].kind, want[i].first) << i;
    EXPECT_EQ(seen[i].begin, want[i].second) << i;
  }
  EXPECT_EQ(seen[1].text, "a");
  EXPECT_EQ(seen[6].text, "s");
  // Number tokens keep their written text beside the parsed value.
  EXPECT_EQ(seen[4].text, "-2");  // numbers keep their written form
  // finish must succeed once End has been seen, since only whitespace follows the value.
  EXPECT_TRUE(r.finish().has_value());
}

TEST(JsonReader, PeekDoesNotConsumeAndFaultsStick) {
  json::Reader r(R"([true, ])");
  ASSERT_TRUE(r.begin_list().has_value());
  // peek returns the upcoming token without advancing the position.
  auto peeked = r.peek();
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ((*peeked)->kind, json::TokenKind::Boolean);
  EXPECT_EQ(r.position(), (json::Position{1, 1}));  // only the '[' is consumed
  EXPECT_EQ(r.read_bool(), true);
  // After read_bool consumes true, the position is column 5, its last letter.
  EXPECT_EQ(r.position(), (json::Position{1, 5}));
  // next_element sees the comma followed by the closing bracket and reports the fault at the
  // bracket, column 8.
  auto more = r.next_element();
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message, "trailing comma at line 1 column 8");
  // A grammar fault leaves the reader spent: it keeps answering with it.
  EXPECT_EQ(r.next().error().message, "trailing comma at line 1 column 8");
}

}  // namespace
