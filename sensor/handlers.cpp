// SPDX-License-Identifier: MIT
#include "sensor/handlers.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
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

const char* noWindReason(WindSetUp r) {
  switch (r) {
    case WindSetUp::NoService: return "it has no wind service (0xCC90)";
    case WindSetUp::CharacteristicsFailed: return "its wind service's characteristics could not be discovered";
    case WindSetUp::NoCharacteristic: return "its wind service has no wind characteristic (0xCC91)";
    case WindSetUp::ReadRefused: return "its wind characteristic's read was refused";
    case WindSetUp::DescriptorsFailed: return "its wind characteristic's descriptors could not be discovered";
    case WindSetUp::NotNotifying: return "its wind characteristic neither notifies nor indicates";
    case WindSetUp::SubscribeFailed: return "the subscription to its wind characteristic failed";
    case WindSetUp::Subscribed:
    case WindSetUp::EndLink:
      break;
  }
  return "";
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

WindSetUp setUpWind(ble::Peripheral& p) {
  // After each failure: a link whose request went unanswered for the ATT
  // timeout can carry nothing more, so it is ended (by returning) once the
  // failure has been said, instead of kept open and silent.
  if (auto e = p.setMtu(kRequestedMtu)) report("set MTU", *e);
  if (!p.usable()) return WindSetUp::EndLink;

  const ble::Uuid serviceFilter[] = {ble::Uuid::from16(kWindService)};
  const auto ss = p.discoverServices(serviceFilter);
  if (!ss) {
    report("discover services", ss.error());
    return WindSetUp::EndLink;
  }
  const ble::Uuid characteristicFilter[] = {ble::Uuid::from16(kWindCharacteristic)};
  // With nothing subscribed, the furthest step any service or characteristic
  // reached says why.
  WindSetUp furthest = WindSetUp::NoService;
  auto reached = [&furthest](WindSetUp r) { furthest = std::max(furthest, r); };
  bool subscribed = false;
  for (const auto& s : *ss) {
    auto cs = p.discoverCharacteristics(characteristicFilter, s);
    if (!cs) {
      report("discover characteristics", cs.error());
      if (!p.usable()) return WindSetUp::EndLink;
      reached(WindSetUp::CharacteristicsFailed);
      continue;
    }
    reached(WindSetUp::NoCharacteristic);
    for (auto& c : *cs) {
      if (c.properties & ble::kPropertyRead) {
        if (auto value = p.readCharacteristic(c); !value) {
          report("read characteristic", value.error());
          if (!p.usable()) return WindSetUp::EndLink;
          reached(WindSetUp::ReadRefused);
          continue;
        }
      }
      if (auto ds = p.discoverDescriptors({}, c); !ds) {
        report("discover descriptors", ds.error());
        if (!p.usable()) return WindSetUp::EndLink;
        reached(WindSetUp::DescriptorsFailed);
        continue;
      }
      if (!(c.properties & (ble::kPropertyNotify | ble::kPropertyIndicate))) {
        reached(WindSetUp::NotNotifying);
        continue;
      }
      // Each sample also tells the service manager the link is streaming.
      auto handler = [](const ble::Characteristic& wind, ble::Bytes value, const ble::Status& err) {
        onWindData(wind, value, err);
        serviceStatus.sample();
        if (!err) restart::broughtWind();
      };
      if (auto e = p.setNotifyValue(c, handler)) {
        report("subscribe characteristic", *e);
        if (!p.usable()) return WindSetUp::EndLink;
        reached(WindSetUp::SubscribeFailed);
      } else {
        subscribed = true;
      }
    }
  }
  return subscribed ? WindSetUp::Subscribed : furthest;
}

void onPeriphConnected(ble::Peripheral p, OneShot& done, const ble::Status&) {
  struct CancelOnReturn {
    ble::Peripheral& p;
    ~CancelOnReturn() { p.device().cancelConnection(p); }
  } cancel{p};
  serviceStatus.connected(p);

  const WindSetUp setUp = setUpWind(p);
  if (setUp == WindSetUp::EndLink) return;
  // Nothing subscribed: the link stays up all the same, until the instrument
  // ends it, and the journal and the status say that it will stay silent, and
  // why. Not once the link is gone: its end is the news then.
  if (setUp != WindSetUp::Subscribed && !done.raised()) {
    const std::string why = std::string(noWindReason(setUp)) + "; waiting for it to disconnect";
    ble::diag("dev: " + p.device().name() + " no wind will come from " + p.address().toString() + ": " + why + ".");
    serviceStatus.noWind(p, why);
  }
  done.wait();
}

void onPeriphDisconnected(ble::Peripheral, OneShot& done, const ble::Status&) {
  std::fputs("INFO: Disconnected from BLE peripheral.\n", stdout);
  done.raise();
}
