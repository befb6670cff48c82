// Whole-text numbers: the standard reader where the library has it, and the
// C-locale fallback (what libc++ builds use) held to the same answers.
#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

#include "number_text.hpp"

using qor::host::parse_number;

TEST(NumberText, DoublesAsTheStandardReaderTakesThem) {
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"6", 6.0},        {"0.5", 0.5},       {"-2.25", -2.25},  {".5", 0.5},        {"1e3", 1000.0},
      {"", std::nullopt}, {" 1", std::nullopt}, {"+1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
      {"0x10", std::nullopt}, {"1e999", std::nullopt}, {"abc", std::nullopt}, {std::string("1\0" "2", 3), std::nullopt},
  };
  // A locale whose decimal point is a comma must not change the answers.
  const char* const comma_locale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const auto& c : cases) {
    EXPECT_EQ(parse_number<double>(c.text), c.value) << c.text;
#if !defined(_WIN32)
    EXPECT_EQ(qor::host::parse_double_c_locale(c.text), c.value) << c.text;
#endif
  }
  if (comma_locale != nullptr) std::setlocale(LC_NUMERIC, "C");
}

TEST(NumberText, IntegersTakeTheWholeText) {
  EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_number<std::int64_t>("-3"), -3);
  EXPECT_EQ(parse_number<std::uint64_t>("-3"), std::nullopt);
  EXPECT_EQ(parse_number<std::uint64_t>("12s"), std::nullopt);
}
