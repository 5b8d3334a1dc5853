// SPDX-License-Identifier: MIT
#pragma once
// The GATT client procedures the bridge needs, on one ATT bearer: MTU exchange,
// primary service and characteristic discovery, read, descriptor discovery and
// subscription, and the delivery of notified values to their handlers.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ble/att.hpp"
#include "ble/bytes.hpp"
#include "ble/error.hpp"
#include "ble/gatt_types.hpp"

namespace ble {

inline constexpr std::uint16_t kUuidPrimaryService = 0x2800;
inline constexpr std::uint16_t kUuidCharacteristic = 0x2803;

class GattClient {
 public:
  // Takes over the bearer's value receiver. Notified values go to their
  // handler on the thread that receives them, in arrival order, one at a
  // time, with no lock of ours held.
  explicit GattClient(AttBearer& bearer);
  GattClient(const GattClient&) = delete;
  GattClient& operator=(const GattClient&) = delete;

  // Asks for mtu (at most 500); the bearer then uses the smaller of both sides.
  Status exchangeMtu(std::uint16_t mtu);
  // Primary services with one of the filter's UUIDs, all of them for an empty
  // filter, in handle order.
  Result<std::vector<Service>> discoverPrimaryServices(std::span<const Uuid> filter);
  // The service's characteristics with one of the filter's UUIDs (all for an
  // empty filter), in handle order, each with the last handle it owns.
  Result<std::vector<Characteristic>> discoverCharacteristics(std::span<const Uuid> filter, const Service& s);
  Result<std::vector<std::uint8_t>> read(const Characteristic& c);
  // Every descriptor of c goes into c.descriptors; those matching the filter
  // (all for an empty one) come back.
  Result<std::vector<Descriptor>> discoverDescriptors(std::span<const Uuid> filter, Characteristic& c);
  // Registers the handler for c's value handle, then enables notifications
  // (indications when c only indicates) in its first client characteristic
  // configuration descriptor. Registering first keeps a value that overtakes
  // the write response.
  Status subscribe(Characteristic& c, NotificationHandler handler);
  // Only the registration, as if the peer had been configured already: for
  // tests and fuzzing, which cannot wait for the write's response.
  void listen(const Characteristic& c, NotificationHandler handler);

 private:
  // A response of the request's own kind, or the error code of an Error Response.
  struct Answer {
    std::vector<std::uint8_t> pdu;
    std::optional<std::uint8_t> attError;
    bool notFound() const { return attError == kAttErrorAttributeNotFound; }
  };
  Result<Answer> ask(Bytes request);

  Status findPrimaryServices(const Uuid& uuid, std::vector<Service>& out);
  Status readAllPrimaryServices(std::vector<Service>& out);
  void receiveValue(std::uint16_t handle, Bytes value);

  struct Subscription {
    Subscription(std::uint16_t h, NotificationHandler f, const Characteristic& c)
        : valueHandle(h), handler(std::move(f)), characteristic(c) {}
    const std::uint16_t valueHandle;
    const NotificationHandler handler;
    const Characteristic characteristic;
    std::atomic<bool> active{true};
  };

  Subscription& add(const Characteristic& c, NotificationHandler handler);

  AttBearer& bearer_;
  std::mutex subscriptionsMutex_;  // the connected handler adds, the reader looks up
  // Entries stay put for the life of the connection: a handler runs on one
  // unlocked, while another may be added.
  std::deque<Subscription> subscriptions_;
};

}  // namespace ble
