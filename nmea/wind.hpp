// SPDX-License-Identifier: MIT
#pragma once
// Turns each wind sample notified by the instrument into one MWV sentence, sent
// as a datagram on UDPcon, or printed when odebug is set.
#include "ble/bytes.hpp"
#include "ble/error.hpp"
#include "ble/gatt_types.hpp"
#include "nmea/mwv.hpp"

// Written by main before the BLE stack is opened, read-only afterwards.
extern bool odebug;
extern int UDPcon;
// The mounting offset in tenths of a degree (nmea/offset.hpp); 0 leaves every
// angle as the instrument sent it.
extern int angleOffsetTenths;

// Sample layout: byte 0 not used, u16 LE angle in tenths, u16 LE speed in
// hundredths, anything after not used. The angle is corrected by
// angleOffsetTenths before it is formatted; the speed never is.
void onWindData(const ble::Characteristic& c, ble::Bytes value, const ble::Status& err);

// The per-sample work short of emitting: decode a sample of at least 5 bytes into
// nmea and build its sentence in out. The caller serialises calls.
std::string_view composeSentence(ble::Bytes value, SentenceBuffer& out);
