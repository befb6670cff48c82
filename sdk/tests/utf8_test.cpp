// The UTF-8 checker every wire reader relies on.
#include <gtest/gtest.h>

#include "qor/sdk/utf8.hpp"

using namespace qor::sdk;

// valid_up_to is the index where the bad sequence starts. error_len is how many bytes it spans, or
// nullopt when the input ends in the middle of a sequence. For example, in "\xE2\x82(" the two
// bytes E2 82 form a valid start, and "(" breaks them, so the error spans 2 bytes.
TEST(Utf8Check, BadInputTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
    const char* description;
  };
  const Case cases[] = {
      {"lone continuation", "ab\x80", 2, 1, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"0xFF", "\xFF", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"0xFF after text", "topic\xFFz", 5, 1, "invalid utf-8 sequence of 1 bytes from index 5"},
      {"overlong two-byte C0", "\xC0\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte", "\xE0\x80\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong four-byte", "\xF0\x80\x80\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "x\xED\xA0\x80", 1, 1, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"F5 lead", "\xF5\x80\x80\x80", 0, 1, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte", "\xE2\x82(", 0, 2, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte", "\xF0\x9F\x98(", 0, 3, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"cut two-byte", "ok\xC3", 2, std::nullopt, "incomplete utf-8 byte sequence from index 2"},
      {"cut three-byte", "\xE2\x82", 0, std::nullopt, "incomplete utf-8 byte sequence from index 0"},
      {"cut four-byte", "0123456789\xF0\x9F\x98", 10, std::nullopt,
       "incomplete utf-8 byte sequence from index 10"},
      {"bad after long ascii run", std::string(37, 'a') + "\xC3(", 37, 1,
       "invalid utf-8 sequence of 1 bytes from index 37"},
  };
  // ASSERT ends the whole test at the first case that is accepted, because the later fields could
  // not be read.
  for (const auto& c : cases) {
    const auto err = check_utf8(c.bytes);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->valid_up_to, c.valid_up_to) << c.name;
    EXPECT_EQ(err->error_len, c.error_len) << c.name;
    EXPECT_EQ(err->description(), c.description) << c.name;
  }
}

TEST(Utf8Check, ValidInputs) {
  // Covers the empty string, the highest code point below the surrogates, the highest code point
  // overall, and an embedded NUL that must count as valid.
  for (const std::string& s : {std::string(), std::string("plain ascii, long enough to cross a word"),
                              std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),  // é € 😀
                              std::string("\xED\x9F\xBF"),                           // U+D7FF
                              std::string("\xF4\x8F\xBF\xBF"),                       // U+10FFFF
                              std::string("a\0b", 3)}) {
    EXPECT_FALSE(check_utf8(s).has_value()) << s;
  }
}

TEST(Utf8Lossy, EachBadSequenceBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(to_utf8_lossy("fine"), "fine");
  // Adjacent bad bytes like "\xFF\xFE" give one replacement each, while a cut-off tail like
  // "\xF0\x9F\x98" gives a single one.
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a" + fffd + "b");
  EXPECT_EQ(to_utf8_lossy("\xE2\x82(x"), fffd + "(x");
  EXPECT_EQ(to_utf8_lossy("\xFF\xFE"), fffd + fffd);
  EXPECT_EQ(to_utf8_lossy("end\xF0\x9F\x98"), "end" + fffd);
}
