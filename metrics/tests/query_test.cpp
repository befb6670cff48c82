// Query payloads, the selection of stored snapshots, and the JSON replies.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "query.hpp"

namespace qor::metrics {
// GoogleTest finds these printers by argument-dependent lookup, so they must live in the records'
// own namespace. They make failed comparisons print readable records.
void PrintTo(const SnapshotsQuery& q, std::ostream* os) {
  *os << "SnapshotsQuery{" << q.from_ms << ", " << q.to_ms << ", " << q.limit << "}";
}
// A name that is present prints quoted, and an absent one prints as none. This keeps an empty name
// apart from a missing one.
void PrintTo(const HistoryQuery& q, std::ostream* os) {
  *os << "HistoryQuery{" << q.from_ms << ", " << q.to_ms << ", " << (q.name ? '"' + *q.name + '"' : "none") << ", "
      << q.limit << "}";
}
void PrintTo(const Snapshot& s, std::ostream* os) { *os << "Snapshot{" << s.timestamp_ms << ", \"" << s.text() << "\"}"; }
}  // namespace qor::metrics

namespace {

using namespace qor::metrics;
using qor::sdk::ByteVector;
using qor::sdk::ErrorCode;

// The largest u64 serves both as an open upper bound on time and as the edge case for number
// parsing.
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

// ---- reading the queries -------------------------------------------------------

enum class Reader { Snapshots, History };

// The expected value is either the record the reader must return or the exact text of the fault it
// must report.
struct QueryCase {
  Reader reader;
  std::string payload;
  std::variant<SnapshotsQuery, HistoryQuery, std::string> expected;  // the record, or the fault text
};

// The default limit of 500 matches the value default_limit() gives, which a test below checks.
SnapshotsQuery snaps(std::uint64_t from, std::uint64_t to, std::uint64_t limit = 500) { return {from, to, limit}; }
HistoryQuery history(std::uint64_t from, std::uint64_t to, std::optional<std::string> name = std::nullopt,
                     std::uint64_t limit = 500) {
  return {from, to, std::move(name), limit};
}

TEST(QueryPayload, ReadsRecordOrExactFault) {
  constexpr auto S = Reader::Snapshots;
  constexpr auto H = Reader::History;
  const std::vector<QueryCase> cases = {
      // Defaults, member order, whitespace around the value.
      {S, R"({"from_ms":0,"to_ms":10})", snaps(0, 10)},
      {S, R"({"limit":0,"to_ms":10,"from_ms":3})", snaps(3, 10, 0)},
      {S, "\t\r\n {\"from_ms\":0,\"to_ms\":10} \r\n\t", snaps(0, 10)},
      {S, R"({"from_ms":18446744073709551615,"to_ms":0,"limit":18446744073709551615})", snaps(k_max, 0, k_max)},
      {H, R"({"from_ms":0,"to_ms":10})", history(0, 10)},
      {H, R"({"from_ms":0,"to_ms":10,"name":null})", history(0, 10)},
      {H, R"({"from_ms":0,"to_ms":10,"name":""})", history(0, 10, "")},
      {H, R"({"name":"a\u0062\n\"","limit":1000,"from_ms":1,"to_ms":2})", history(1, 2, "ab\n\"", 1000)},
      // Unknown keys, however nested, are discarded; letter case makes a key unknown.
      {S, R"({"x":[{"a":[[{}],null]},-1.5e3,"s"],"from_ms":1,"y":{},"to_ms":2})", snaps(1, 2)},
      {S, R"({"FROM_MS":7,"from_ms":1,"to_ms":2,"Limit":9})", snaps(1, 2)},
      {H, R"({"Name":"up","from_ms":1,"to_ms":2})", history(1, 2)},
      {S, R"({"From_ms":0,"to_ms":10})", "missing field `from_ms` at line 1 column 24"},
      // Array form: trailing optional elements default; a null name is absent.
      {S, "[0,10]", snaps(0, 10)},
      {S, "[0,10,7]", snaps(0, 10, 7)},
      {H, "[0,10]", history(0, 10)},
      {H, "[0,10,null]", history(0, 10)},
      {H, R"([0,10,"up",3])", history(0, 10, "up", 3)},
      {S, "[]", "invalid length 0, expected struct SnapshotsQuery with 3 elements at line 1 column 2"},
      {S, "[0]", "invalid length 1, expected struct SnapshotsQuery with 3 elements at line 1 column 3"},
      {H, "[0]", "invalid length 1, expected struct HistoryQuery with 4 elements at line 1 column 3"},
      {S, "[0,10,5,7]", "trailing characters at line 1 column 9"},
      {H, R"([0,10,"a",1,2])", "trailing characters at line 1 column 13"},
      {H, R"([0,10,1])", "invalid type: integer `1`, expected a string at line 1 column 7"},
      // Missing and repeated fields.
      {S, "{}", "missing field `from_ms` at line 1 column 2"},
      {H, R"({"to_ms":1})", "missing field `from_ms` at line 1 column 11"},
      {S, R"({"from_ms":0})", "missing field `to_ms` at line 1 column 13"},
      {S, R"({"from_ms":1,"from_ms":1,"to_ms":2})", "duplicate field `from_ms` at line 1 column 22"},
      {H, R"({"from_ms":1,"to_ms":2,"name":null,"name":"x"})", "duplicate field `name` at line 1 column 41"},
      // Value rules.
      {S, R"({"from_ms":-1,"to_ms":10})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {S, R"({"from_ms":1.5,"to_ms":10})", "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {S, R"({"from_ms":1e3,"to_ms":10})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 14"},
      {S, R"({"from_ms":"5","to_ms":10})", "invalid type: string \"5\", expected u64 at line 1 column 14"},
      {H, R"({"from_ms":0,"to_ms":null})", "invalid type: null, expected u64 at line 1 column 25"},
      {S, R"({"from_ms":0,"to_ms":10,"limit":null})", "invalid type: null, expected usize at line 1 column 36"},
      {H, R"({"from_ms":0,"to_ms":10,"limit":-2})", "invalid value: integer `-2`, expected usize at line 1 column 34"},
      {H, R"({"from_ms":0,"to_ms":10,"name":5})", "invalid type: integer `5`, expected a string at line 1 column 32"},
      {H, R"({"from_ms":0,"to_ms":10,"name":["up"]})", "invalid type: sequence, expected a string at line 1 column 31"},
      {S, "{\n  \"from_ms\": 0,\n  \"to_ms\": true\n}",
       "invalid type: boolean `true`, expected u64 at line 3 column 15"},
      // Values of the wrong kind for the record itself.
      {S, "null", "invalid type: null, expected struct SnapshotsQuery at line 1 column 4"},
      {H, "5", "invalid type: integer `5`, expected struct HistoryQuery at line 1 column 1"},
      {S, R"("abc")", "invalid type: string \"abc\", expected struct SnapshotsQuery at line 1 column 5"},
      // Grammar: nothing, something else, or something after the value.
      {S, "", "EOF while parsing a value at line 1 column 0"},
      {H, "  \n ", "EOF while parsing a value at line 2 column 1"},
      {S, "x", "expected value at line 1 column 1"},
      {S, "{\"from_ms\":0,\"to_ms\":10}\n", snaps(0, 10)},
      {S, R"({"from_ms":0,"to_ms":10}x)", "trailing characters at line 1 column 25"},
      {H, R"({"from_ms":0,"to_ms":10} {})", "trailing characters at line 1 column 26"},
      {S, R"({"from_ms":0,"to_ms":10,})", "trailing comma at line 1 column 25"},
      {S, R"({"from_ms":0,"to_ms":10)", "EOF while parsing an object at line 1 column 23"},
  };
  // Each payload goes to the reader the case names. A read must match the expected record, and a
  // fault must match the expected text exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::optional<std::string> fault;
    if (c.reader == Reader::Snapshots) {
      auto read = read_snapshots_query(c.payload);
      if (read) {
        // ASSERT stops the case here, so std::get below never meets the wrong alternative.
        ASSERT_TRUE(std::holds_alternative<SnapshotsQuery>(c.expected)) << "read, but expected a fault";
        EXPECT_EQ(*read, std::get<SnapshotsQuery>(c.expected));
      } else {
        // Every reader fault uses the InvalidMessage code, whatever its text.
        EXPECT_EQ(read.error().code, ErrorCode::InvalidMessage);
        fault = read.error().message;
      }
    } else {
      auto read = read_history_query(c.payload);
      if (read) {
        ASSERT_TRUE(std::holds_alternative<HistoryQuery>(c.expected)) << "read, but expected a fault";
        EXPECT_EQ(*read, std::get<HistoryQuery>(c.expected));
      } else {
        EXPECT_EQ(read.error().code, ErrorCode::InvalidMessage);
        fault = read.error().message;
      }
    }
    // A fault the case did not expect fails here and prints its message.
    if (fault) {
      ASSERT_TRUE(std::holds_alternative<std::string>(c.expected)) << "fault: " << *fault;
      EXPECT_EQ(*fault, std::get<std::string>(c.expected));
    }
  }
}

TEST(QueryPayload, DefaultLimitIsTheCap) {
  EXPECT_EQ(default_limit(), 500u);
  // The default limit and the result cap are the same constant, 500.
  EXPECT_EQ(default_limit(), k_max_results);
}

// ---- selecting the snapshots ---------------------------------------------------

using Scanned = std::vector<std::pair<std::string, ByteVector>>;

// Turns text into the raw bytes the scan yields, with no terminator added.
ByteVector bytes(std::string_view text) { return ByteVector(text.begin(), text.end()); }

// Pairs as the scan yields them: (rest of the key after the prefix, stored text).
Scanned scan(std::initializer_list<std::pair<std::string, std::string>> rests) {
  Scanned out;
  // Every key gets the snapshot prefix, so the cases list only the time part.
  for (const auto& [rest, text] : rests) out.emplace_back("metrics/snap/" + rest, bytes(text));
  return out;
}

// n snapshots at the times 1..n, each text its time.
Scanned numbered(std::uint64_t n) {
  Scanned out;
  // The time t appears both in the key and as the text, so a test can tell from the text which
  // snapshot it holds.
  for (std::uint64_t t = 1; t <= n; ++t) out.emplace_back("metrics/snap/" + std::to_string(t), bytes(std::to_string(t)));
  return out;
}

// The expected snapshots must come back in this order, and the expected flag says whether any
// readable snapshot in range was left out.
struct RangeCase {
  std::string label;
  Scanned scanned;
  std::uint64_t from_ms, to_ms, limit;
  std::vector<Snapshot> expected;
  bool truncated;
};

// select_range reads the time after the "metrics/snap/" prefix. It keeps the snapshots with
// from_ms <= time <= to_ms, sorts them stably by time and keeps the oldest up to the limit. It
// reports truncation only when a readable snapshot in range was left out. Limit 0 is truncated
// only if something was in range. Keys "0100", "100" and "+100" all read as 100 and keep their
// scan order.
TEST(SelectRange, KeepsSortsAndCuts) {
  const std::vector<RangeCase> cases = {
      {"both bounds inclusive", scan({{"10", "a"}, {"20", "b"}, {"30", "c"}}), 10, 30, 500,
       {{10, "a"}, {20, "b"}, {30, "c"}}, false},
      {"bounds exclude their outside", scan({{"9", "a"}, {"10", "b"}, {"30", "c"}, {"31", "d"}}), 10, 30, 500,
       {{10, "b"}, {30, "c"}}, false},
      {"single-point range", scan({{"10", "a"}, {"11", "b"}}), 11, 11, 500, {{11, "b"}}, false},
      {"from above to", scan({{"10", "a"}, {"20", "b"}}), 20, 10, 500, {}, false},
      {"limit 0 with snapshots in range", scan({{"10", "a"}}), 0, k_max, 0, {}, true},
      {"limit 0 with none in range", scan({{"10", "a"}}), 11, k_max, 0, {}, false},
      {"limit 0 without any snapshot", {}, 0, k_max, 0, {}, false},
      {"limit 2 of 3 keeps the oldest", scan({{"30", "c"}, {"10", "a"}, {"20", "b"}}), 0, k_max, 2,
       {{10, "a"}, {20, "b"}}, true},
      {"limit equal to the count", scan({{"10", "a"}, {"20", "b"}}), 0, k_max, 2, {{10, "a"}, {20, "b"}}, false},
      {"scan order is not time order", scan({{"100", "c"}, {"9", "a"}, {"10", "b"}}), 0, k_max, 500,
       {{9, "a"}, {10, "b"}, {100, "c"}}, false},
      // Equal times keep the scan's order, whichever spelling of the key came first.
      {"equal times, 0100 first", scan({{"0100", "A"}, {"100", "B"}}), 0, k_max, 500, {{100, "A"}, {100, "B"}}, false},
      {"equal times, 100 first", scan({{"100", "B"}, {"0100", "A"}}), 0, k_max, 500, {{100, "B"}, {100, "A"}}, false},
      {"equal times stay stable through a sort",
       scan({{"0100", "A"}, {"100", "B"}, {"50", "C"}, {"+100", "D"}, {"0000100", "E"}}), 0, k_max, 500,
       {{50, "C"}, {100, "A"}, {100, "B"}, {100, "D"}, {100, "E"}}, false},
      {"cut among equal times", scan({{"100", "B"}, {"0100", "A"}, {"+100", "D"}}), 0, k_max, 2,
       {{100, "B"}, {100, "A"}}, true},
      // Key spellings: one leading plus, leading zeros, the full 64-bit range.
      {"plus sign and zeros", scan({{"+5", "p"}, {"007", "z"}}), 0, k_max, 500, {{5, "p"}, {7, "z"}}, false},
      {"largest time", scan({{"18446744073709551615", "max"}}), k_max, k_max, 500, {{k_max, "max"}}, false},
      {"unreadable keys are ignored",
       scan({{"", "empty"}, {"+", "sign"}, {"-5", "minus"}, {"12a", "letter"}, {"++5", "two signs"}, {" 5", "space"},
             {"5 ", "space after"}, {"+-5", "mixed"}, {"18446744073709551616", "overflow"},
             {"99999999999999999999", "overflow"}, {"\xEF\xBC\x95", "fullwidth five"}, {"6", "kept"}}),
       0, k_max, 500, {{6, "kept"}}, false},
      {"keys outside the prefix are ignored",
       Scanned{{"metrics/snap5", bytes("x")}, {"metrics/snaps/5", bytes("x")}, {"Metrics/snap/5", bytes("x")},
               {"5", bytes("x")}, {"", bytes("x")}, {"metrics/snap/5", bytes("kept")}},
       0, k_max, 500, {{5, "kept"}}, false},
      {"unreadable keys do not count toward truncation", scan({{"12a", "x"}, {"-1", "y"}, {"3", "kept"}}), 0, k_max, 1,
       {{3, "kept"}}, false},
      // Each bad UTF-8 sequence becomes one U+FFFD; good text passes unchanged.
      {"invalid UTF-8 replaced",
       scan({{"1", "a\xFF" "b"}, {"2", "\xC3\xA9\xE2\x82" "A"}, {"3", "cut \xF0\x9F\x98"}, {"4", "ok \xF0\x9F\x98\x80"}}),
       0, k_max, 500,
       {{1, "a\xEF\xBF\xBD" "b"}, {2, "\xC3\xA9\xEF\xBF\xBD" "A"}, {3, "cut \xEF\xBF\xBD"}, {4, "ok \xF0\x9F\x98\x80"}},
       false},
      {"empty stored text", scan({{"1", ""}}), 0, k_max, 500, {{1, ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case passes the whole prefixed scan, so keys outside the prefix are filtered by
    // select_range itself.
    const SnapshotRange range = select_range(c.scanned, c.from_ms, c.to_ms, c.limit);
    EXPECT_EQ(range.snapshots, c.expected);
    EXPECT_EQ(range.truncated, c.truncated);
  }
}

// The effective limit is the smaller of the given limit and 500. With 600 stored and limit 1000,
// 500 are kept and the range is truncated. With 500 stored, the same limit keeps all 500 without
// truncation. With limit 499, only 499 are kept.
TEST(SelectRange, CapIsFiveHundredWhateverTheLimit) {
  const struct {
    std::uint64_t stored, limit, kept;
    bool truncated;
  } cases[] = {
      {600, 1000, 500, true}, {600, k_max, 500, true}, {500, 1000, 500, false},
      {501, 500, 500, true},  {600, 499, 499, true},  {499, 1000, 499, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " stored, limit " << c.limit);
    // Times 1..n are all in the range from 0 to k_max, so only the cap and the limit decide what
    // is kept.
    const SnapshotRange range = select_range(numbered(c.stored), 0, k_max, c.limit);
    ASSERT_EQ(range.snapshots.size(), c.kept);
    EXPECT_EQ(range.truncated, c.truncated);
    // The oldest are kept, so the last time equals the number kept.
    EXPECT_EQ(range.snapshots.front().timestamp_ms, 1u);  // the oldest are the ones kept
    EXPECT_EQ(range.snapshots.back().timestamp_ms, c.kept);
    EXPECT_EQ(range.snapshots.back().text(), std::to_string(c.kept));
  }
}

// Enough equal times, in an order far from sorted, that a sort which is not
// stable would show it.
TEST(SelectRange, ManyEqualTimesKeepScanOrder) {
  Scanned scanned;
  for (int i = 0; i < 200; ++i) {
    // Times cycle downward from (199 - 0) % 7 = 3, then 2, 1, 0, 6 and so on, giving seven times
    // over 200 entries. Each text records its scan index i.
    scanned.emplace_back("metrics/snap/" + std::to_string((199 - i) % 7), bytes(std::to_string(i)));
  }
  const SnapshotRange range = select_range(scanned, 0, k_max, 500);
  ASSERT_EQ(range.snapshots.size(), 200u);
  for (std::size_t i = 1; i < range.snapshots.size(); ++i) {
    const Snapshot& a = range.snapshots[i - 1];
    const Snapshot& b = range.snapshots[i];
    ASSERT_LE(a.timestamp_ms, b.timestamp_ms);
    if (a.timestamp_ms == b.timestamp_ms) {
      // The texts are the scan indices, so equal times must show increasing numbers if the sort
      // was stable.
      ASSERT_LT(std::stoi(std::string(a.text())), std::stoi(std::string(b.text()))) << "at " << i;
    }
  }
}

// ---- the replies ---------------------------------------------------------------

struct Entry {
  std::uint64_t timestamp_ms;
  std::string text;
  // Defaulted equality and a printer let whole vectors of entries be compared and shown on
  // failure.
  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
    // PrintToString escapes control bytes, so a CR or LF in a text shows up in the failure output.
    return os << "(" << e.timestamp_ms << ", " << testing::PrintToString(e.text) << ")";
  }
};

struct Reply {
  std::vector<Entry> entries;
  bool truncated = false;
};

// Reads a reply back with an independent JSON parser, checking its shape and
// member order on the way.
Reply parse_reply(const std::string& json, std::string_view list_key, std::string_view text_key) {
  Reply reply;
  // ordered_json keeps members in the order they were written, which lets the checks below test
  // the writer's member order.
  const auto doc = nlohmann::ordered_json::parse(json);
  EXPECT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), list_key);
  EXPECT_EQ(std::next(doc.begin()).key(), "truncated");
  // at() throws if the list key is missing, so a reply of the wrong shape fails loudly rather than
  // looking empty.
  for (const auto& entry : doc.at(list_key)) {
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry.begin().key(), "timestamp_ms");
    EXPECT_EQ(std::next(entry.begin()).key(), text_key);
    reply.entries.push_back({entry.at("timestamp_ms").get<std::uint64_t>(), entry.at(text_key).get<std::string>()});
  }
  reply.truncated = doc.at("truncated").get<bool>();
  return reply;
}

Reply history_reply(const SnapshotRange& range, const std::optional<std::string>& name, std::uint64_t cap) {
  // History replies name the list "entries" and each text "value".
  return parse_reply(write_history_response(range, name, cap), "entries", "value");
}

TEST(Replies, ExactCompactForm) {
  const SnapshotRange empty;
  // An empty range can still be truncated, and the flag is written regardless.
  const SnapshotRange cut{{}, true};
  const SnapshotRange two{{{7, "up 1\n"}, {k_max, "a \"b\"\t\\"}}, false};
  EXPECT_EQ(write_snapshots_response(empty), R"({"snapshots":[],"truncated":false})");
  EXPECT_EQ(write_snapshots_response(cut), R"({"snapshots":[],"truncated":true})");
  EXPECT_EQ(write_snapshots_response(two),
            R"({"snapshots":[{"timestamp_ms":7,"prometheus_text":"up 1\n"},)"
            R"({"timestamp_ms":18446744073709551615,"prometheus_text":"a \"b\"\t\\"}],"truncated":false})");
  // Without a name, history writes whole snapshot texts, trailing line feeds included.
  EXPECT_EQ(write_history_response(empty, std::nullopt, 500), R"({"entries":[],"truncated":false})");
  EXPECT_EQ(write_history_response(two, std::nullopt, 500),
            R"({"entries":[{"timestamp_ms":7,"value":"up 1\n"},)"
            R"({"timestamp_ms":18446744073709551615,"value":"a \"b\"\t\\"}],"truncated":false})");
  // With the name "up", the first text splits into the line "up 1" without its LF. The second text
  // begins with "a", so it gives no line.
  EXPECT_EQ(write_history_response(two, "up", 500), R"({"entries":[{"timestamp_ms":7,"value":"up 1"}],"truncated":false})");
}

// A reply stops before the entry that would take it past its byte budget,
// and says it was truncated; what it holds stays within the budget.
TEST(Replies, StopAtTheByteBudget) {
  // Snapshot 1 holds two lines, so the history cases can cut between lines of a single snapshot.
  const SnapshotRange range{{{1, "up 1\nup 2\n"}, {2, "up 3\n"}, {3, "up 4\n"}}, false};
  const std::string whole = write_snapshots_response(range);
  const std::string first_only = R"({"snapshots":[{"timestamp_ms":1,"prometheus_text":"up 1\nup 2\n"}],"truncated":true})";
  // Only the two lines of snapshot 1 fit. The ten spare bytes are too few for snapshot 2's line
  // entry.
  const std::string two_lines =
      R"({"entries":[{"timestamp_ms":1,"value":"up 1"},{"timestamp_ms":1,"value":"up 2"}],"truncated":true})";
  const SnapshotRange one{{{1, "up 1\nup 2\n"}}, false};
  const std::string one_whole = write_snapshots_response(one);
  const std::string one_lines = write_history_response(one, "up", 500);
  // The second argument to each writer is the byte budget for the whole reply.
  const struct {
    const char* name;
    std::function<std::string(std::size_t)> write;
    std::size_t budget;
    std::string expected;
  } cases[] = {
      {"snapshots, all fit", [&](std::size_t b) { return write_snapshots_response(range, b); }, whole.size(), whole},
      {"snapshots, the first fits", [&](std::size_t b) { return write_snapshots_response(range, b); },
       first_only.size(), first_only},
      {"snapshots, one byte short of the first", [&](std::size_t b) { return write_snapshots_response(range, b); },
       first_only.size() - 1, R"({"snapshots":[],"truncated":true})"},
      {"history, whole snapshots", [&](std::size_t b) { return write_history_response(range, std::nullopt, 500, b); },
       60, R"({"entries":[],"truncated":true})"},
      {"history by name", [&](std::size_t b) { return write_history_response(range, "up", 500, b); },
       two_lines.size() + 10, two_lines},
      // Every entry fits, but the complete reply closes with the longer end.
      {"snapshots, one byte short of the complete reply", [&](std::size_t b) { return write_snapshots_response(one, b); },
       one_whole.size() - 1, R"({"snapshots":[],"truncated":true})"},
      {"history by name, one byte short of the complete reply",
       [&](std::size_t b) { return write_history_response(one, "up", 500, b); }, one_lines.size() - 1,
       R"({"entries":[{"timestamp_ms":1,"value":"up 1"}],"truncated":true})"},
  };
  for (const auto& c : cases) {
    const std::string written = c.write(c.budget);
    EXPECT_EQ(written, c.expected) << c.name;
    // Whatever budget is given, the reply never goes past the budget or the smallest truncated
    // entries reply, whichever is larger.
    EXPECT_LE(written.size(), std::max(c.budget, std::string_view(R"({"entries":[],"truncated":true})").size()))
        << c.name;
  }
}

// Each byte class against its escape: the short escapes, \u00XX with
// lower-case hex for the other control characters, everything else as is.
TEST(Replies, EscapesExactly) {
  // Each text is written as the only snapshot. The escaped column is exactly what must appear
  // between the quotes of prometheus_text.
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x01\x0b\x0e\x1a\x1f", R"(\u0001\u000b\u000e\u001a\u001f)"},
      {"/ \x7f ~", "/ \x7f ~"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"http_requests_total{code=\"200\",path=\"/a\\\\b\"} 1027\n",
       R"(http_requests_total{code=\"200\",path=\"/a\\\\b\"} 1027\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    const SnapshotRange range{{{1, c.text}}, false};
    EXPECT_EQ(write_snapshots_response(range),
              R"({"snapshots":[{"timestamp_ms":1,"prometheus_text":")" + c.escaped + R"("}],"truncated":false})");
  }
}

// Texts of every length around the escaper's block sizes, with escapes at
// every offset and in runs, and texts that grow far beyond any first guess of
// the reply's size: the reply must equal what an independent writer makes and
// read back to the same texts.
TEST(Replies, RoundTripAgainstIndependentWriter) {
  // A fixed seed makes the drawn texts the same on every run, so a failure can be repeated.
  std::mt19937 random(20240613);
  // Whole characters, so that every text drawn from them stays UTF-8.
  const std::vector<std::string> alphabet = {
      "a", "z", " ", "_", "{", "}", "=", ",", ".", "0", "9", "/", "\x7f", "\"", "\\", "\n", "\r", "\t", "\b",
      "\f", "\x01", "\x1f", std::string("\0", 1), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  // Lengths 0 to 80 give length + 5 texts each: one clean text, one per escape offset and four
  // random draws. With the three long texts, that makes 3648 texts.
  std::vector<std::string> texts;
  for (std::size_t length = 0; length <= 80; ++length) {
    std::string clean(length, 'm');
    texts.push_back(clean);
    for (std::size_t at = 0; at < length; ++at) {  // one escape at each offset
      std::string one = clean;
      one[at] = (at % 3 == 0) ? '"' : (at % 3 == 1) ? '\n' : '\x02';
      texts.push_back(one);
    }
    // Random mixes of the alphabet put escapes in runs and next to multi-byte characters.
    for (int draw = 0; draw < 4; ++draw) {
      std::string mixed;
      while (mixed.size() < length) mixed += alphabet[random() % alphabet.size()];
      texts.push_back(mixed);
    }
  }
  // 100,000 bytes in give 600,000 bytes out, far past any estimate that starts from the input
  // length.
  texts.push_back(std::string(100'000, '\x01'));  // six bytes out for each byte in
  texts.push_back(std::string(70'000, '"'));
  texts.push_back(std::string(3'000, 'a') + std::string(3'000, '\n') + std::string(3'000, 'b'));

  SnapshotRange range;
  // ordered_json's compact dump is the independent writer. Its member order matches the reply's.
  nlohmann::ordered_json expected_doc = {{"snapshots", nlohmann::ordered_json::array()}, {"truncated", true}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    range.snapshots.push_back({i, texts[i]});
    expected_doc["snapshots"].push_back({{"timestamp_ms", i}, {"prometheus_text", texts[i]}});
  }
  range.truncated = true;

  // Called without a budget, the writer must produce the full reply for every text. Nothing may be
  // cut here.
  const std::string written = write_snapshots_response(range);
  // Byte-for-byte equality also fixes the reply's escape spellings to those of the independent
  // writer.
  EXPECT_EQ(written, expected_doc.dump());
  const Reply back = parse_reply(written, "snapshots", "prometheus_text");
  ASSERT_EQ(back.entries.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(back.entries[i], (Entry{i, texts[i]}));
  }
  EXPECT_TRUE(back.truncated);

  // The same escaper writes history values, whole or line by line.
  const Reply whole = history_reply(range, std::nullopt, 500);
  ASSERT_EQ(whole.entries.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(whole.entries[i].text, texts[i]);
}

// range_truncated is the flag on the input range, so a case can check that it is carried into the
// reply.
struct HistoryCase {
  std::string label;
  std::vector<Snapshot> snapshots;
  std::optional<std::string> name;
  std::uint64_t cap;
  std::vector<Entry> expected;
  bool truncated;
  bool range_truncated = false;
};

// A small exposition text with HELP and TYPE comment lines, plus two metrics that both begin with
// "up".
const std::string k_exposition =
    "# HELP up Whether the target is up.\n"
    "# TYPE up gauge\n"
    "up{job=\"node\"} 1\n"
    "upstream_requests_total{code=\"200\"} 17\n";

TEST(HistoryReply, LinesKeptAndCut) {
  // The reply is truncated only when a further kept line exists past the cap. In "cap reached,
  // rest not kept", the later lines "# up 9", "down 4" and "other" would not be kept, so the flag
  // stays false. A truncated input range keeps the flag true whatever the lines hold.
  const std::vector<HistoryCase> cases = {
      // Which lines a name keeps.
      {"prefix, not whole name", {{5, k_exposition}}, "up", 500,
       {{5, "up{job=\"node\"} 1"}, {5, "upstream_requests_total{code=\"200\"} 17"}}, false},
      {"longer name", {{5, k_exposition}}, "upstream", 500, {{5, "upstream_requests_total{code=\"200\"} 17"}}, false},
      {"byte for byte, case-sensitive", {{5, "Up 1\nUP 2\nup 3\n"}}, "up", 500, {{5, "up 3"}}, false},
      {"name longer than the line", {{5, "u\nup\n"}}, "up 1", 500, {}, false},
      {"name starting with # never matches", {{5, k_exposition + "#up 1\n"}}, "#", 500, {}, false},
      {"HELP line by its own text", {{5, k_exposition}}, "# HELP up", 500, {}, false},
      {"name after a comment mark is not a prefix", {{5, "#up 1\n #up 2\n"}}, "up", 500, {}, false},
      {"a line never holds a line feed", {{5, "up\nup\n"}}, "up\n", 500, {}, false},
      {"leading space is no comment", {{5, " #x\n"}}, " #", 500, {{5, " #x"}}, false},
      // Line splitting.
      {"CR LF loses the CR", {{5, "up 1\r\nup 2\r\n"}}, "up", 500, {{5, "up 1"}, {5, "up 2"}}, false},
      {"CR elsewhere stays", {{5, "up\r1\nup 2\r"}}, "up", 500, {{5, "up\r1"}, {5, "up 2\r"}}, false},
      {"only the last CR goes with the LF", {{5, "up\r\r\n"}}, "up", 500, {{5, "up\r"}}, false},
      {"prefix test after the CR is gone", {{5, "up\r\nup\rx\n"}}, "up\r", 500, {{5, "up\rx"}}, false},
      {"no final LF", {{5, "up 1\nup 2"}}, "up", 500, {{5, "up 1"}, {5, "up 2"}}, false},
      {"empty name keeps empty lines", {{5, "a\n\nb\n"}}, "", 500, {{5, "a"}, {5, ""}, {5, "b"}}, false},
      {"final LF starts no line", {{5, "a\n"}}, "", 500, {{5, "a"}}, false},
      {"lone LF is one empty line", {{5, "\n"}}, "", 500, {{5, ""}}, false},
      {"CR LF alone is one empty line", {{5, "\r\n"}}, "", 500, {{5, ""}}, false},
      {"lone CR is a line", {{5, "\r"}}, "", 500, {{5, "\r"}}, false},
      {"empty text has no lines", {{5, ""}}, "", 500, {}, false},
      {"empty name skips comments only", {{5, "#c\n\n#\nx\n"}}, "", 500, {{5, ""}, {5, "x"}}, false},
      // Order across snapshots.
      {"snapshot order, then line order", {{1, "up 1\nup 2\n"}, {2, "up 3\n"}}, "up", 500,
       {{1, "up 1"}, {1, "up 2"}, {2, "up 3"}}, false},
      // The cap, and truncated only when a kept line was really left out.
      {"cap 2 of 3 matching", {{1, "up 1\nup 2\nup 3\n"}}, "up", 2, {{1, "up 1"}, {1, "up 2"}}, true},
      {"cap 3 of exactly 3", {{1, "up 1\nup 2\nup 3\n"}}, "up", 3, {{1, "up 1"}, {1, "up 2"}, {1, "up 3"}}, false},
      {"cap reached, rest not kept", {{1, "up 1\nup 2\n# up 9\ndown 4\n"}, {2, "other\n"}}, "up", 2,
       {{1, "up 1"}, {1, "up 2"}}, false},
      {"further line in a later snapshot", {{1, "up 1\nup 2\n"}, {2, "x\nup 3\n"}}, "up", 2,
       {{1, "up 1"}, {1, "up 2"}}, true},
      {"cap 0 with a matching line", {{1, "up 1\n"}}, "up", 0, {}, true},
      {"cap 0 without one", {{1, "down 1\n"}}, "up", 0, {}, false},
      {"truncated range stays truncated", {{1, "up 1\n"}}, "up", 5, {{1, "up 1"}}, true, true},
      {"truncated range, cap reached", {{1, "up 1\nup 2\n"}}, "up", 2, {{1, "up 1"}, {1, "up 2"}}, true, true},
      {"truncated range with no match", {{1, "x\n"}}, "up", 5, {}, true, true},
      // Without a name: whole snapshots, and the range's own flag.
      {"no name, whole texts", {{1, k_exposition}, {2, ""}}, std::nullopt, 500, {{1, k_exposition}, {2, ""}}, false},
      {"no name, range truncated", {{1, "a"}}, std::nullopt, 1, {{1, "a"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case's snapshots form the range directly, with no selection step in between.
    const SnapshotRange range{c.snapshots, c.range_truncated};
    const Reply reply = history_reply(range, c.name, c.cap);
    EXPECT_EQ(reply.entries, c.expected);
    EXPECT_EQ(reply.truncated, c.truncated);
  }
}

// The line rules written out plainly, as the oracle for texts long enough to
// take the fast paths: split at LF, drop the CR before an LF, skip comments,
// keep what begins with the name.
std::vector<std::string> kept_lines(const std::string& text, const std::string& name) {
  // This walks the text one LF at a time. A last piece without an LF is still a line, but a final
  // LF starts no new one.
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    // The CR is dropped only when an LF follows it, so a final "up 2\r" keeps its CR.
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    // Comment lines are skipped before the prefix test. An empty line is not a comment, so an
    // empty name keeps it.
    if (!(line.size() > 0 && line[0] == '#') && line.starts_with(name)) kept.push_back(line);
    // A piece with no LF after it is the last line.
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return kept;
}

TEST(HistoryReply, LongTextsMatchThePlainRules) {
  std::mt19937 random(7);
  // The pieces put CR, LF and # next to each other, and next to the names, at many boundaries.
  const std::vector<std::string> pieces = {"up", "u", "p", "\n", "\n", "\r", "\r\n", "#", "x", " ", "upstream", "\"",
                                           "\n#up", "\nup", "up\r"};
  const std::vector<std::string> names = {"up", "u", "p", "up\r", "x", "", "upx", "up up", "\r", "uu", "upstream",
                                          " ", "\"", "up\rup"};
  // 300 rounds of 14 names each compare the writer with the oracle on random texts.
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t length = random() % 400;
    while (text.size() < length) text += pieces[random() % pieces.size()];
    for (const auto& name : names) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(name) << " in " << testing::PrintToString(text));
      // A text stays under about 410 bytes, so it has fewer than 500 lines. The cap is never
      // reached, and truncation plays no part.
      const Reply reply = history_reply(SnapshotRange{{{9, text}}, false}, name, 500);
      std::vector<std::string> got;
      for (const auto& entry : reply.entries) got.push_back(entry.text);
      // The comparison covers both which lines are kept and their order.
      ASSERT_EQ(got, kept_lines(text, name));
    }
  }
}

TEST(HistoryReply, CapAboveFiveHundredActsAsFiveHundred) {
  std::string text;
  // 600 matching lines, "up 0" to "up 599".
  for (int i = 0; i < 600; ++i) text += "up " + std::to_string(i) + "\n";
  const SnapshotRange range{{{1, text}}, false};
  // A cap of 1000 is lowered to 500, so "up 499" is the last line kept and the reply is truncated.
  const Reply reply = history_reply(range, "up", 1000);
  ASSERT_EQ(reply.entries.size(), 500u);
  EXPECT_EQ(reply.entries.back().text, "up 499");
  EXPECT_TRUE(reply.truncated);
}

// From scan to reply, as the history handler strings them together: limit 2
// over three snapshots both cuts the range and marks the history truncated.
TEST(HistoryReply, WholeSnapshotsAfterSelection) {
  // Limit 2 over times 10, 20 and 30 keeps 10 and 20 and marks the range truncated.
  const SnapshotRange range = select_range(scan({{"30", "c"}, {"10", "a"}, {"20", "b"}}), 0, k_max, 2);
  // Without a name the history reply carries the range's own flag, even though the cap of 2 holds
  // both snapshots.
  const Reply reply = history_reply(range, std::nullopt, 2);
  EXPECT_EQ(reply.entries, (std::vector<Entry>{{10, "a"}, {20, "b"}}));
  EXPECT_TRUE(reply.truncated);
}

}  // namespace
