// SPDX-License-Identifier: MIT
#include "ble/gatt.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ble/log.hpp"

namespace ble {

// ---- Uuid ----

namespace {

// 00000000-0000-1000-8000-00805F9B34FB, least significant byte first.
constexpr std::array<std::uint8_t, 16> kBaseUuid = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                                    0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// An empty filter accepts every UUID, so a caller that passes none gets all results.
bool matches(std::span<const Uuid> filter, const Uuid& uuid) {
  return filter.empty() || std::find(filter.begin(), filter.end(), uuid) != filter.end();
}

// The form a UUID takes in an attribute value: 2 bytes when it has a short form.
void writeUuid(Writer& w, const Uuid& uuid) {
  // The length written here is also the length the peer compares: Find By Type Value matches the
  // stored bytes, and a service with a 16-bit UUID is normally declared with 2 bytes, not 16.
  if (auto short_uuid = uuid.as16())
    w.u16(*short_uuid);
  else
    w.bytes(uuid.bytes);
}

Error malformed() { return Error{"malformed response"}; }

}  // namespace

// Only bytes 12 and 13 differ from the base, low byte first: 0x180F puts 0x0F in byte 12 and 0x18
// in byte 13.
Uuid Uuid::from16(std::uint16_t short_uuid) {
  Uuid u;
  u.bytes = kBaseUuid;
  u.bytes[12] = static_cast<std::uint8_t>(short_uuid);
  u.bytes[13] = static_cast<std::uint8_t>(short_uuid >> 8);
  return u;
}

// Accepts the two sizes a UUID has in ATT, 2 and 16 bytes. Any other length gives nothing, which
// the discovery loops turn into a malformed response.
std::optional<Uuid> Uuid::fromBytes(Bytes raw) {
  if (raw.size() == 2) return from16(le16(raw, 0));
  if (raw.size() != 16) return std::nullopt;
  Uuid u;
  std::copy(raw.begin(), raw.end(), u.bytes.begin());
  return u;
}

// The inverse of from16(): a short form exists only when the 14 other bytes equal the base. A UUID
// with a nonzero byte 14 or 15 therefore stays long, since the base has zeros there.
std::optional<std::uint16_t> Uuid::as16() const {
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (i != 12 && i != 13 && bytes[i] != kBaseUuid[i]) return std::nullopt;
  return le16(bytes, 12);
}

std::string Uuid::toString() const {
  char text[40];
  if (auto short_uuid = as16()) {
    std::snprintf(text, sizeof text, "%04x", *short_uuid);
    return text;
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes after 4, 6, 8 and 10 bytes give the usual 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // Bytes are stored least significant first but printed most significant first, hence the index
    // from the end.
    std::snprintf(text, sizeof text, "%02x", bytes[15 - i]);
    out.append(text);
  }
  return out;
}

// ---- GattClient ----

GattClient::GattClient(AttBearer& bearer) : bearer_(bearer) {
  // The receiver captures this, so the client must stay at its address for as long as the bearer
  // can still deliver values.
  bearer_.setValueReceiver([this](std::uint16_t handle, Bytes value) { receiveValue(handle, value); });
}

// Keeps two kinds of failure apart. A request that got no usable answer is the Result's error; an
// Error Response from the peer is a successful Answer with attError set, because discovery has to
// tell "not found" from a real refusal.
Result<GattClient::Answer> GattClient::ask(Bytes request) {
  auto pdu = bearer_.request(request);
  if (!pdu) return fail(pdu.error());
  Answer answer;
  if ((*pdu)[0] == kAttErrorResponse) {
    auto error = AttErrorResponse::parse(*pdu);
    if (!error) return fail(error.error());
    answer.attError = error->errorCode;
  }
  // Moved last, since the error parsing above still reads the PDU.
  answer.pdu = std::move(*pdu);
  return answer;
}

Status GattClient::exchangeMtu(std::uint16_t mtu) {
  // The offer is held between the protocol default and what this side can receive; a smaller or
  // larger argument is adjusted, not refused.
  const std::uint16_t ours = std::clamp(mtu, kAttMtuDefault, kAttReceiveMtu);
  std::array<std::uint8_t, 3> buf{};
  Writer w(buf);
  w.u8(kAttExchangeMtuRequest).u16(ours);
  auto answer = ask(w.written());
  if (!answer) return answer.error();
  if (answer->attError) return Error{attErrorText(*answer->attError)};
  Reader r(answer->pdu);
  // Skips the opcode; exactly the two bytes of the peer's MTU may remain.
  r.u8();
  auto theirs = r.u16();
  if (!theirs || !r.empty()) return malformed();
  // Reached only after a complete, valid answer, so a failed exchange does not touch the bearer's
  // MTU here.
  bearer_.setExchangedMtu(ours, *theirs);
  return std::nullopt;
}

Result<std::vector<Service>> GattClient::discoverPrimaryServices(std::span<const Uuid> filter) {
  std::vector<Service> services;
  if (filter.empty()) {
    if (Status s = readAllPrimaryServices(services)) return fail(*s);
  } else {
    // One search per UUID, and a failure in any of them discards what the earlier ones found.
    for (const Uuid& uuid : filter)
      if (Status s = findPrimaryServices(uuid, services)) return fail(*s);
    // The searches append UUID by UUID, so handle order has to be restored. It also puts equal
    // start handles side by side, which std::unique needs to remove the duplicates left by a UUID
    // listed twice in the filter.
    std::sort(services.begin(), services.end(),
              [](const Service& a, const Service& b) { return a.startHandle < b.startHandle; });
    auto same = [](const Service& a, const Service& b) { return a.startHandle == b.startHandle; };
    services.erase(std::unique(services.begin(), services.end(), same), services.end());
  }
  return services;
}

// Find By Type Value over the whole handle space, one page after the other.
// Handles are counted in 32 bits so that a group ending at 0xFFFF ends the
// search instead of wrapping to 0x0000; a page that does not move forward is
// malformed, so the loop always ends.
Status GattClient::findPrimaryServices(const Uuid& uuid, std::vector<Service>& out) {
  std::uint32_t next = 0x0001;
  while (next <= 0xFFFF) {
    // Opcode, start, end and attribute type take 1 + 2 + 2 + 2 bytes; the UUID adds 2 or 16.
    std::array<std::uint8_t, 7 + 16> buf{};
    Writer w(buf);
    w.u8(kAttFindByTypeValueRequest).u16(static_cast<std::uint16_t>(next)).u16(0xFFFF).u16(kUuidPrimaryService);
    writeUuid(w, uuid);
    auto answer = ask(w.written());
    if (!answer) return answer.error();
    // The normal end of the search, with whatever was collected so far; other ATT errors fail it.
    if (answer->notFound()) break;
    if (answer->attError) return Error{attErrorText(*answer->attError)};
    auto page = FindByTypeValueResponse::parse(answer->pdu);
    if (!page) return page.error();
    for (const auto& group : page->groups) {
      // Checked against the group before it, also within a page: after a group 0x0001 to 0x0005
      // next is 6, so one found at 0x0005 is refused.
      if (group.found < next) return malformed();
      out.push_back(Service{uuid, group.found, group.end});
      next = std::uint32_t{group.end} + 1;
    }
  }
  return std::nullopt;
}

// Read By Group Type of primary service declarations, for an empty filter.
Status GattClient::readAllPrimaryServices(std::vector<Service>& out) {
  std::uint32_t next = 0x0001;
  while (next <= 0xFFFF) {
    std::array<std::uint8_t, 7> buf{};
    Writer w(buf);
    w.u8(kAttReadByGroupTypeRequest).u16(static_cast<std::uint16_t>(next)).u16(0xFFFF).u16(kUuidPrimaryService);
    auto answer = ask(w.written());
    if (!answer) return answer.error();
    if (answer->notFound()) break;
    if (answer->attError) return Error{attErrorText(*answer->attError)};
    auto page = ReadByGroupTypeResponse::parse(answer->pdu);
    if (!page) return page.error();
    for (const auto& group : page->groups) {
      auto uuid = Uuid::fromBytes(group.uuid);
      // This response carries the UUIDs, so an unusable one fails the whole discovery instead of
      // being skipped.
      if (group.handle < next || !uuid) return malformed();
      out.push_back(Service{*uuid, group.handle, group.end});
      next = std::uint32_t{group.end} + 1;
    }
  }
  return std::nullopt;
}

// Read By Type of characteristic declarations over the service's range. All
// declarations are collected before filtering: each one ends where the next
// one, whatever its UUID, begins.
Result<std::vector<Characteristic>> GattClient::discoverCharacteristics(std::span<const Uuid> filter,
                                                                        const Service& s) {
  std::vector<Characteristic> all;
  // Handle 0x0000 is reserved in ATT and not a valid start for a request.
  std::uint32_t next = std::max<std::uint16_t>(s.startHandle, 0x0001);
  while (next <= s.endHandle) {
    std::array<std::uint8_t, 7> buf{};
    Writer w(buf);
    w.u8(kAttReadByTypeRequest).u16(static_cast<std::uint16_t>(next)).u16(s.endHandle).u16(kUuidCharacteristic);
    auto answer = ask(w.written());
    if (!answer) return fail(answer.error());
    if (answer->notFound()) break;
    if (answer->attError) return fail(attErrorText(*answer->attError));
    auto page = ReadByTypeResponse::parse(answer->pdu);
    if (!page) return fail(page.error());
    for (const auto& d : page->declarations) {
      auto uuid = Uuid::fromBytes(d.uuid);
      // Stricter than the check against next: with a declaration at 0x0003 and its value at
      // 0x0004, next is 0x0004, but a new declaration there would collide with the value.
      const bool afterLastValue = all.empty() || d.handle > all.back().valueHandle;
      if (!uuid || d.handle < next || d.handle > s.endHandle || !afterLastValue || d.valueHandle > s.endHandle)
        return fail(malformed());
      Characteristic c;
      c.uuid = *uuid;
      c.properties = d.properties;
      c.declarationHandle = d.handle;
      c.valueHandle = d.valueHandle;
      all.push_back(std::move(c));
      next = std::uint32_t{d.handle} + 1;
    }
  }
  std::vector<Characteristic> found;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // With declarations at 0x0003 and 0x0006 in a service ending at 0x0009, the first
    // characteristic ends at 0x0005 and the second at 0x0009.
    all[i].endHandle = i + 1 < all.size() ? static_cast<std::uint16_t>(all[i + 1].declarationHandle - 1) : s.endHandle;
    if (all[i].endHandle < all[i].valueHandle) return fail(malformed());
    if (matches(filter, all[i].uuid)) found.push_back(all[i]);
  }
  return found;
}

// Sends a single Read Request, so the value is limited to what fits in one response: the MTU less
// the opcode byte. An empty value is a success with an empty vector.
Result<std::vector<std::uint8_t>> GattClient::read(const Characteristic& c) {
  std::array<std::uint8_t, 3> buf{};
  Writer w(buf);
  w.u8(kAttReadRequest).u16(c.valueHandle);
  auto answer = ask(w.written());
  if (!answer) return fail(answer.error());
  if (answer->attError) return fail(attErrorText(*answer->attError));
  return std::vector<std::uint8_t>(answer->pdu.begin() + 1, answer->pdu.end());
}

// Find Information from just after the value to the characteristic's last
// handle; the same 32-bit counting as service discovery.
Result<std::vector<Descriptor>> GattClient::discoverDescriptors(std::span<const Uuid> filter, Characteristic& c) {
  std::vector<Descriptor> all;
  std::uint32_t next = std::uint32_t{c.valueHandle} + 1;
  while (next <= c.endHandle) {
    std::array<std::uint8_t, 5> buf{};
    Writer w(buf);
    w.u8(kAttFindInformationRequest).u16(static_cast<std::uint16_t>(next)).u16(c.endHandle);
    auto answer = ask(w.written());
    if (!answer) return fail(answer.error());
    if (answer->notFound()) break;
    if (answer->attError) return fail(attErrorText(*answer->attError));
    auto page = FindInformationResponse::parse(answer->pdu);
    if (!page) return fail(page.error());
    for (const auto& info : page->information) {
      auto uuid = Uuid::fromBytes(info.uuid);
      if (!uuid || info.handle < next || info.handle > c.endHandle) return fail(malformed());
      all.push_back(Descriptor{*uuid, info.handle});
      next = std::uint32_t{info.handle} + 1;
    }
  }
  // Stores every descriptor, whatever the filter, and only once all pages were read; on failure
  // the previous list stays.
  c.descriptors = all;
  std::vector<Descriptor> found;
  for (const auto& d : all)
    if (matches(filter, d.uuid)) found.push_back(d);
  return found;
}

// The reference outlives the lock: subscribe() uses it after its request, so entries must neither
// move nor be erased when others are added.
GattClient::Subscription& GattClient::add(const Characteristic& c, NotificationHandler handler) {
  std::lock_guard lock(subscriptionsMutex_);
  return subscriptions_.emplace_back(c.valueHandle, std::move(handler), c);
}

// Registers the handler locally; nothing is sent to the peer.
void GattClient::listen(const Characteristic& c, NotificationHandler handler) { add(c, std::move(handler)); }

Status GattClient::subscribe(Characteristic& c, NotificationHandler handler) {
  std::uint16_t configuration = 0;
  // Notifications win when the characteristic offers both.
  if (c.properties & kPropertyNotify)
    configuration = 0x0001;
  else if (c.properties & kPropertyIndicate)
    configuration = 0x0002;
  else
    return Error{"characteristic neither notifies nor indicates"};
  auto cccd = c.cccdHandle();  // the first one, should there be several
  if (!cccd) return Error{"no client configuration descriptor"};

  // Added before the write, because the peer may send the first value as soon as it is configured,
  // even before this thread has seen the answer.
  Subscription* subscription = &add(c, std::move(handler));
  std::array<std::uint8_t, 5> buf{};
  Writer w(buf);
  w.u8(kAttWriteRequest).u16(*cccd).u16(configuration);
  auto answer = ask(w.written());
  Status result;
  if (!answer)
    result = answer.error();
  else if (answer->attError)
    result = Error{attErrorText(*answer->attError)};
  else if (answer->pdu.size() != 1)
    result = malformed();
  // The entry stays but is switched off, so receiveValue() passes over it and an older live
  // subscription for the same handle gets the values again.
  if (result) subscription->active = false;
  return result;
}

// Reader thread. The newest live subscription for the handle wins.
void GattClient::receiveValue(std::uint16_t handle, Bytes value) {
  const Subscription* target = nullptr;
  {
    std::lock_guard lock(subscriptionsMutex_);
    // Entries are appended, so walking backwards meets the newest first.
    for (auto it = subscriptions_.rbegin(); it != subscriptions_.rend(); ++it) {
      if (it->valueHandle == handle && it->active) {
        target = &*it;
        break;
      }
    }
  }
  if (!target) {
    diag(Flood::UnsubscribedNotification, "notified by unsubscribed handle");
    return;
  }
  // Called after the lock is released, so a handler can call listen(), which takes the same mutex.
  target->handler(target->characteristic, value, Status{});
}

}  // namespace ble
