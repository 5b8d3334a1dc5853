#include "ble/log.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

namespace ble {

namespace {

// One write() per line, so lines from several threads never interleave.
void emit(std::string& line) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string stamp() { return stampAt(std::time(nullptr)); }

}  // namespace

// A 32-bit time_t ends in January 2038, well within a boat computer's life:
// 32-bit builds take glibc's 64-bit time (-D_TIME_BITS=64).
static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit");

std::string stampAt(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return {};
  std::array<char, 32> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf.data(), n);
}

void diag(std::string_view text) {
  std::string line = stamp();
  line.append(text);
  emit(line);
}

void diagBytes(std::string_view prefix, Bytes bytes, std::string_view suffix) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = stamp();
  line.append(prefix);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) line.push_back(' ');
    line.push_back(kHex[bytes[i] >> 4]);
    line.push_back(kHex[bytes[i] & 0xF]);
  }
  line.append(suffix);
  emit(line);
}

}  // namespace ble
