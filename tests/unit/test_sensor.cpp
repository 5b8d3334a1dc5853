// SPDX-License-Identifier: MIT
// Recognising the instrument by its advertised name.
#include <gtest/gtest.h>

#include "sensor/handlers.hpp"

TEST(NameMatch, WholeNameIgnoringCase) {
  const struct {
    const char* advertised;
    bool matches;
  } cases[] = {
      {"Skyvaner", true},
      {"skyvaner", true},
      {"SKYVANER", true},
      {"sKyVaNeR", true},
      {"\xC5\xBFkyvaner", true},    // U+017F long s upper-cases to S
      {"Skyvaner-2", false},
      {"Skyvane", false},
      {"Skyvaner ", false},
      {" Skyvaner", false},
      {"", false},
      {"Sky\xC3\xA9vaner", false},  // non-ASCII letters stay non-ASCII
      {"\xC5", false},              // a cut-off sequence is not a letter
  };
  for (const auto& c : cases) {
    std::string_view advertised = c.advertised;
    EXPECT_EQ(upperForMatch(advertised) == upperForMatch("Skyvaner"), c.matches) << advertised;
  }
  EXPECT_NE(upperForMatch(std::string_view("Skyvaner\0", 9)), upperForMatch("Skyvaner"));
  EXPECT_EQ(upperForMatch("\xC4\xB1"), "I");  // U+0131 dotless i
}
