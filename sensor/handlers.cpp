// SPDX-License-Identifier: MIT
#include "sensor/handlers.hpp"

#include <cstdio>
#include <vector>

#include "ble/log.hpp"
#include "nmea/wind.hpp"
#include "sensor/restart.hpp"
#include "sensor/status.hpp"

namespace {
constexpr std::uint16_t kWindService = 0xCC90;
constexpr std::uint16_t kWindCharacteristic = 0xCC91;
constexpr std::uint16_t kRequestedMtu = 500;

void report(const char* step, const ble::Error& e) { std::printf("ERROR: Failed to %s - %s\n", step, e.text.c_str()); }
}  // namespace

std::string upperForMatch(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b >= 'a' && b <= 'z') {
      out.push_back(static_cast<char>(b - 'a' + 'A'));
    } else if (b == 0xC4 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xB1) {
      out.push_back('I');  // U+0131 dotless i
      ++i;
    } else if (b == 0xC5 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xBF) {
      out.push_back('S');  // U+017F long s
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

void onStateChanged(ble::Device& d, ble::State s) {
  if (s == ble::State::PoweredOn) {
    if (!d.scan({}, false)) serviceStatus.scanning();  // a failure ends the run: the stack says why
  } else {
    d.stopScanning();
  }
}

void onPeriphDiscovered(ble::Peripheral p, const ble::Advertisement& a, int rssi, std::string_view deviceID,
                        InstrumentPin& pin) {
  if (upperForMatch(a.LocalName) != upperForMatch(deviceID)) return;
  if (auto decision = pin.decide(p.address(), rssi); !decision.connect) {
    // Scanning goes on: the chosen one may still come. The last line of the
    // kind is always written, after the count of those left out before it:
    // no later line of the kind would carry that count.
    if (decision.last) {
      ble::diagLeftOut();
      ble::diag("dev: " + p.device().name() + " " + decision.line);
    } else if (!decision.line.empty() && ble::diagAllowed(ble::Flood::OtherInstrument)) {
      ble::diag("dev: " + p.device().name() + " " + decision.line);
    }
    return;
  }
  p.device().stopScanning();
  p.device().connect(p);
}

void onPeriphConnected(ble::Peripheral p, OneShot& done, const ble::Status&) {
  struct CancelOnReturn {
    ble::Peripheral& p;
    ~CancelOnReturn() { p.device().cancelConnection(p); }
  } cancel{p};
  serviceStatus.connected(p);

  // After each failure: a link whose request went unanswered for the ATT
  // timeout can carry nothing more, so it is ended (by returning) once the
  // failure has been said, instead of kept open and silent.
  if (auto e = p.setMtu(kRequestedMtu)) report("set MTU", *e);
  if (!p.usable()) return;

  const ble::Uuid serviceFilter[] = {ble::Uuid::from16(kWindService)};
  const auto ss = p.discoverServices(serviceFilter);
  if (!ss) {
    report("discover services", ss.error());
    return;
  }
  const ble::Uuid characteristicFilter[] = {ble::Uuid::from16(kWindCharacteristic)};
  for (const auto& s : *ss) {
    auto cs = p.discoverCharacteristics(characteristicFilter, s);
    if (!cs) {
      report("discover characteristics", cs.error());
      if (!p.usable()) return;
      continue;
    }
    for (auto& c : *cs) {
      if (c.properties & ble::kPropertyRead) {
        if (auto value = p.readCharacteristic(c); !value) {
          report("read characteristic", value.error());
          if (!p.usable()) return;
          continue;
        }
      }
      if (auto ds = p.discoverDescriptors({}, c); !ds) {
        report("discover descriptors", ds.error());
        if (!p.usable()) return;
        continue;
      }
      if (c.properties & (ble::kPropertyNotify | ble::kPropertyIndicate)) {
        // Each sample also tells the service manager the link is streaming.
        auto handler = [](const ble::Characteristic& wind, ble::Bytes value, const ble::Status& err) {
          onWindData(wind, value, err);
          serviceStatus.sample();
          if (!err) restart::broughtWind();
        };
        if (auto e = p.setNotifyValue(c, handler)) {
          report("subscribe characteristic", *e);
          if (!p.usable()) return;
        }
      }
    }
  }
  done.wait();
}

void onPeriphDisconnected(ble::Peripheral, OneShot& done, const ble::Status&) {
  std::fputs("INFO: Disconnected from BLE peripheral.\n", stdout);
  done.raise();
}
