// SPDX-License-Identifier: MIT
#pragma once
// The bridge's BLE event handlers: find the instrument by name, connect,
// subscribe its wind characteristic, and end the run when it disconnects.
#include <string>
#include <string_view>

#include "ble/device.hpp"
#include "sensor/done.hpp"
#include "sensor/pin.hpp"

void onStateChanged(ble::Device& d, ble::State s);
// pin: the instrument chosen by address, if any; others with the name are
// told about and never connected to.
void onPeriphDiscovered(ble::Peripheral p, const ble::Advertisement& a, int rssi, std::string_view deviceID,
                        InstrumentPin& pin);
void onPeriphConnected(ble::Peripheral p, OneShot& done, const ble::Status& err);
void onPeriphDisconnected(ble::Peripheral p, OneShot& done, const ble::Status& err);

// Upper case by the simple one-to-one Unicode mapping, as far as it can make a
// name equal to an ASCII one: a-z, and U+0131 and U+017F, whose upper cases are
// I and S. Every other code point maps to a non-ASCII one (or to itself), so
// leaving it unchanged gives the same answer when the wanted name is ASCII.
std::string upperForMatch(std::string_view utf8);
