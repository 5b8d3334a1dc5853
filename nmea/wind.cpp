// SPDX-License-Identifier: MIT
#include "nmea/wind.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "nmea/offset.hpp"

// Decodes binary wind samples into the shared nmea record and emits each as an MWV sentence.
// onWindData takes the lock, drops short samples and passes the rest to composeSentence, then
// prints or sends the text. init_NMEAMWV must have filled the record's fixed fields before.
bool odebug = false;
int UDPcon = -1;
int angleOffsetTenths = 0;

namespace {
// Samples may arrive on several threads; each one is handled whole under this
// lock, so a sentence never mixes two samples.
std::mutex windLock;
constexpr std::size_t kSampleSize = 5;
}  // namespace

std::string_view composeSentence(ble::Bytes value, SentenceBuffer& out) {
  if (value.size() < kSampleSize) return {};
  std::array<char, 16> number;
  // Bytes 2C 01 read as 300 tenths; an offset of -35 makes that 265, written as "26.5".
  nmea.WindAngle = formatQuotient(offsetAngle(ble::le16(value, 1), angleOffsetTenths), 10.0f, number);
  nmea.WindSpeed = formatQuotient(ble::le16(value, 3), 100.0f, number);
  SentenceBuffer crcInput;
  const std::string nmea_crc = nmea0183_checksum(nmea_crc_ip(nmea, crcInput));
  return nmea_output(nmea, nmea_crc, out);
}

void onWindData(const ble::Characteristic&, ble::Bytes value, const ble::Status&) {
  std::lock_guard lock(windLock);
  if (value.size() < kSampleSize) {
    std::printf("ERROR: Failed to decode wind sample - value has %zu bytes, at least %zu needed\n", value.size(),
                kSampleSize);
    return;
  }
  SentenceBuffer sentence;
  const std::string_view nmea_output_text = composeSentence(value, sentence);

  if (odebug) {
    std::fwrite(nmea_output_text.data(), 1, nmea_output_text.size(), stdout);
    return;
  }
  // A failed send prints its reason and loses this sample; the next one is sent as usual.
  if (::send(UDPcon, nmea_output_text.data(), nmea_output_text.size(), MSG_NOSIGNAL) < 0)
    std::fputs(std::strerror(errno), stdout);
}
