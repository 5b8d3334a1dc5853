// SPDX-License-Identifier: MIT
#include "nmea/mwv.hpp"

#include <charconv>

iNMEAMWV nmea;

void init_NMEAMWV() {
  using namespace std::string_literals;
  // Whole-string moves: GCC 12 warns falsely (-Wrestrict) on literal assignment here.
  nmea.MWVId = "$WIMWV"s;
  nmea.TypeAngle = "R"s;
  nmea.Units = "N"s;
  nmea.Status = "A"s;
  nmea.Termination = "\r\n"s;
}

std::string nmea0183_checksum(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::uint8_t sum = 0;
  for (char ch : s) sum ^= static_cast<std::uint8_t>(ch);
  return std::string{kHex[sum >> 4], kHex[sum & 0x0F]};
}

namespace {

// Appends pieces into a fixed buffer; fields are short, so a piece that does not
// fit is cut rather than written past the end.
class Appender {
 public:
  explicit Appender(SentenceBuffer& out) : out_(out) {}
  Appender& operator<<(std::string_view piece) {
    std::size_t n = std::min(piece.size(), out_.size() - size_);
    piece.copy(out_.data() + size_, n);
    size_ += n;
    return *this;
  }
  std::string_view text() const { return {out_.data(), size_}; }

 private:
  SentenceBuffer& out_;
  std::size_t size_ = 0;
};

}  // namespace

std::string_view nmea_crc_ip(const iNMEAMWV& r, SentenceBuffer& out) {
  Appender a(out);
  a << "WIMWV," << r.WindAngle << "," << r.TypeAngle << "," << r.WindSpeed << "," << r.Units << "," << r.Status;
  return a.text();
}

std::string_view nmea_output(const iNMEAMWV& r, std::string_view crc, SentenceBuffer& out) {
  Appender a(out);
  a << r.MWVId << "," << r.WindAngle << "," << r.TypeAngle << "," << r.WindSpeed << "," << r.Units << ","
    << r.Status << "*" << crc << r.Termination;
  return a.text();
}

std::string_view formatQuotient(std::uint16_t raw, float divisor, std::array<char, 16>& out) {
  const float quotient = static_cast<float>(raw) / divisor;
  // to_chars with a precision rounds the exact binary value, ties to even, like
  // printf's "%.1f" in the C locale; and it neither allocates nor looks at the locale.
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), quotient, std::chars_format::fixed, 1);
  if (ec != std::errc{}) return {};
  return {out.data(), static_cast<std::size_t>(end - out.data())};
}
