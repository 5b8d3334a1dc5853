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

// What the connected handler's set-up came to: the wind subscribed; a link to
// end (service discovery failed, or a request went unanswered); or, in the
// order of the steps, the furthest one any wind characteristic reached, which
// says why no wind will come over a link that stays up.
enum class WindSetUp {
  Subscribed,
  EndLink,
  NoService,
  CharacteristicsFailed,
  NoCharacteristic,
  ReadRefused,
  DescriptorsFailed,
  NotNotifying,
  SubscribeFailed,
};
// The set-up itself: MTU, the wind service, its characteristics, each one's
// read, descriptors and subscription; every failure said on standard output.
WindSetUp setUpWind(ble::Peripheral& p);
// Why no wind will come, for the journal and the status: "it has no wind
// service (0xCC90)"; empty for Subscribed and EndLink.
const char* noWindReason(WindSetUp r);
void onPeriphDisconnected(ble::Peripheral p, OneShot& done, const ble::Status& err);

// Upper case by the simple one-to-one Unicode mapping, as far as it can make a
// name equal to an ASCII one: a-z, and U+0131 and U+017F, whose upper cases are
// I and S. Every other code point maps to a non-ASCII one (or to itself), so
// leaving it unchanged gives the same answer when the wanted name is ASCII.
std::string upperForMatch(std::string_view utf8);
