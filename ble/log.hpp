#pragma once
// The stack's diagnostics: one line on standard error, local date and time first
// ("2026/12/16 09:41:07 dev: hci0 up"). Only the stack writes there.
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "ble/bytes.hpp"

namespace ble {

void diag(std::string_view line);
// The local date and time that starts each line, with its trailing space;
// empty if the time cannot be converted.
std::string stampAt(std::time_t when);
// "PREFIX[ 01 AB FF ]" and SUFFIX: bytes as upper-case hex pairs, space separated.
void diagBytes(std::string_view prefix, Bytes bytes, std::string_view suffix);

}  // namespace ble
