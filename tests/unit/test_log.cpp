#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "ble/log.hpp"

namespace {

// Lines are stamped in local time: pin the zone so the cases are exact.
class LogStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// Either side of the 32-bit time_t limit (2038-01-19 03:14:07 UTC): a build
// with a 32-bit clock would wrap to 1901 or fail to convert past it.
TEST_F(LogStamp, FormatsDatesEitherSideOf2038) {
  struct Case {
    std::time_t when;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970/01/01 00:00:00 "},
      {2147483647, "2038/01/19 03:14:07 "},
      {2147483648LL, "2038/01/19 03:14:08 "},
      {4102444800LL, "2100/01/01 00:00:00 "},
  };
  for (const Case& c : cases) EXPECT_EQ(ble::stampAt(c.when), c.text) << c.when;
}

}  // namespace
