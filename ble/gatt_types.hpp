// SPDX-License-Identifier: MIT
#pragma once
// What GATT discovery yields and what the bridge holds on to: UUIDs, services,
// characteristics and their descriptors.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ble/bytes.hpp"
#include "ble/error.hpp"

namespace ble {

// Always held in its 128-bit form (little-endian, as on the air), so a 16-bit UUID
// and its 128-bit expansion on the Bluetooth base UUID compare equal.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid from16(std::uint16_t short_uuid);
  // From the 2 or 16 bytes of an attribute; anything else is no UUID.
  static std::optional<Uuid> fromBytes(Bytes raw);
  // The 16-bit form when this UUID lies on the base UUID.
  std::optional<std::uint16_t> as16() const;
  std::string toString() const;  // "cc90" or the 36-character form
  bool operator==(const Uuid&) const = default;
};

inline constexpr std::uint8_t kPropertyRead = 0x02;
inline constexpr std::uint8_t kPropertyNotify = 0x10;
inline constexpr std::uint8_t kPropertyIndicate = 0x20;
inline constexpr std::uint16_t kUuidClientCharacteristicConfiguration = 0x2902;

struct Service {
  Uuid uuid;
  std::uint16_t startHandle = 0;
  std::uint16_t endHandle = 0;
};

struct Descriptor {
  Uuid uuid;
  std::uint16_t handle = 0;
};

struct Characteristic {
  Uuid uuid;
  std::uint8_t properties = 0;
  std::uint16_t declarationHandle = 0;
  std::uint16_t valueHandle = 0;
  std::uint16_t endHandle = 0;  // last handle that belongs to this characteristic
  std::vector<Descriptor> descriptors;  // filled by descriptor discovery

  std::optional<std::uint16_t> cccdHandle() const {
    for (const auto& d : descriptors)
      if (d.uuid == Uuid::from16(kUuidClientCharacteristicConfiguration)) return d.handle;
    return std::nullopt;
  }
};

// Called with the characteristic, the notified or indicated value, and an error
// (always empty for a delivered value).
using NotificationHandler = std::function<void(const Characteristic&, Bytes value, const Status& err)>;

}  // namespace ble
