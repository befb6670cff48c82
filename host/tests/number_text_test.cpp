// Whole-text numbers: the standard reader where the library has it, and the
// C-locale fallback (what libc++ builds use) held to the same answers.
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <optional>
#include <string>

#include "number_text.hpp"

using qor::host::parse_number;

namespace {

const struct {
  std::string text;
  std::optional<double> value;
} k_double_cases[] = {
    {"6", 6.0},        {"0.5", 0.5},       {"-2.25", -2.25},  {".5", 0.5},        {"1e3", 1000.0},
    {"", std::nullopt}, {" 1", std::nullopt}, {"+1", std::nullopt}, {"1 ", std::nullopt}, {"1,5", std::nullopt},
    {"0x10", std::nullopt}, {"1e999", std::nullopt}, {"abc", std::nullopt}, {std::string("1\0" "2", 3), std::nullopt},
    // Subnormal values are values; out of range is an overflow to infinity or
    // an underflow to zero. A zero written as such is no underflow.
    {"4.9e-324", std::numeric_limits<double>::denorm_min()}, {"1e-320", 1e-320},
    {"2.2250738585072011e-308", 2.2250738585072011e-308}, {"0e-999", 0.0},
    {"1e-400", std::nullopt}, {"-1e-400", std::nullopt}, {"2e-324", std::nullopt}, {"-1e309", std::nullopt},
};

void expect_double_cases() {
  for (const auto& c : k_double_cases) {
    EXPECT_EQ(parse_number<double>(c.text), c.value) << c.text;
#if !defined(_WIN32)
    EXPECT_EQ(qor::host::parse_double_c_locale(c.text), c.value) << c.text;
#endif
  }
}

}  // namespace

TEST(NumberText, DoublesAsTheStandardReaderTakesThem) { expect_double_cases(); }

// A locale whose decimal point is a comma must not change the answers.
TEST(NumberText, DoublesAlikeInACommaLocale) {
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed here";
  }
  expect_double_cases();
  std::setlocale(LC_NUMERIC, before.c_str());
}

TEST(NumberText, IntegersTakeTheWholeText) {
  EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_number<std::int64_t>("-3"), -3);
  EXPECT_EQ(parse_number<std::uint64_t>("-3"), std::nullopt);
  EXPECT_EQ(parse_number<std::uint64_t>("12s"), std::nullopt);
}
