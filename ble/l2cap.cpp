// SPDX-License-Identifier: MIT
#include "ble/l2cap.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ble/log.hpp"

namespace ble {

namespace {

void diagf(Flood kind, const char* format, unsigned value) {
  if (!diagAllowed(kind)) return;
  char line[96];
  std::snprintf(line, sizeof line, format, value);
  diag(line);
}

// What we do with each LE signalling code from the peer. Responses and
// indications we never asked for are only reported; every request other than
// the parameter update is one we do not support.
enum class Signal { Reject, Ignore, ParameterUpdate };

Signal signalFor(std::uint8_t code) {
  switch (code) {
    case 0x01:  // Command Reject
    case 0x03:  // Connection Response
    case 0x05:  // Configuration Response
    case 0x07:  // Disconnection Response
    case 0x09:  // Echo Response
    case 0x0B:  // Information Response
    case 0x0D:  // Create Channel Response
    case 0x0F:  // Move Channel Response
    case 0x11:  // Move Channel Confirmation Response
    case kL2capConnectionParameterUpdateResponse:
    case 0x15:  // LE Credit Based Connection Response
    case 0x16:  // Flow Control Credit Indication
    case 0x18:  // Credit Based Connection Response
    case 0x1A:  // Credit Based Reconfigure Response
      return Signal::Ignore;
    case kL2capConnectionParameterUpdateRequest:
      return Signal::ParameterUpdate;
    default:
      return Signal::Reject;
  }
}

}  // namespace

L2cap::L2cap(Lower lower) : lower_(std::move(lower)) {}

void L2cap::setAttReceiver(std::function<void(Bytes pdu)> receiver) { attReceiver_ = std::move(receiver); }

// Under the send lock, so a frame being sent ends (its remaining fragments fail
// once the link is closed below us) before close returns, and none follows: the
// controller gives the handle to the next link, which must not get our rest.
void L2cap::close() {
  std::lock_guard lock(sendMutex_);
  closed_ = true;
}

void L2cap::receiveAcl(std::uint8_t pbFlag, Bytes data) {
  if (closed_) {
    collecting_ = false;
    return;
  }
  switch (pbFlag) {
    case kAclFirstNonFlushable:
    case kAclFirstFlushable:
      receiveStart(data);
      break;
    case kAclContinuing:
      receiveContinuation(data);
      break;
    default:
      diagf(Flood::MalformedL2cap, "l2cap: dropped acl packet with boundary flag 0x%02x", pbFlag);
      break;
  }
}

void L2cap::receiveStart(Bytes data) {
  if (collecting_) abandon("l2cap: new frame before the last one was complete, dropped the last one");
  collecting_ = true;
  collected_ = 0;
  receiveContinuation(data);
}

// Collects the fragment, learns the frame length as soon as the header is in,
// and delivers the frame once it is whole.
void L2cap::receiveContinuation(Bytes data) {
  if (!collecting_) {
    diag(Flood::MalformedL2cap, "l2cap: continuation fragment without a start, dropped");
    return;
  }
  if (data.size() > frame_.size() - collected_) {
    abandon("l2cap: frame longer than we accept, dropped");
    return;
  }
  if (!data.empty()) std::memcpy(frame_.data() + collected_, data.data(), data.size());
  collected_ += data.size();
  completeIfWhole();
}

void L2cap::completeIfWhole() {
  if (collected_ < kBasicHeaderLength) return;
  const std::size_t length = le16(frame_, 0);
  if (length > kMaxPayload) {
    abandon("l2cap: frame longer than we accept, dropped");
    return;
  }
  const std::size_t total = kBasicHeaderLength + length;
  if (collected_ > total) {
    abandon("l2cap: fragments longer than the frame header says, dropped");
    return;
  }
  if (collected_ < total) return;
  collecting_ = false;
  collected_ = 0;
  deliver(le16(frame_, 2), Bytes(frame_).subspan(kBasicHeaderLength, length));
}

void L2cap::abandon(const char* why) {
  diag(Flood::MalformedL2cap, why);
  collecting_ = false;
  collected_ = 0;
}

void L2cap::deliver(std::uint16_t cid, Bytes payload) {
  switch (cid) {
    case kCidAtt:
      if (attReceiver_) attReceiver_(payload);
      break;
    case kCidLeSignaling:
      receiveSignaling(payload);
      break;
    case kCidSmp:
      receiveSmp(payload);
      break;
    default:
      diagf(Flood::UnknownChannel, "l2cap: dropped frame for channel 0x%04x", cid);
      break;
  }
}

void L2cap::receiveSignaling(Bytes packet) {
  Reader r(packet);
  auto code = r.u8();
  auto identifier = r.u8();
  auto length = r.u16();
  // One command per frame on LE; anything that does not add up is not acted on.
  if (!code || !identifier || !length || *identifier == 0 || *length != r.remaining()) {
    diagBytes(Flood::IgnoredSignal, "ignore l2cap signal:[ ", packet, " ]");
    return;
  }
  std::array<std::uint8_t, 8> out{};
  Writer w(out);
  switch (signalFor(*code)) {
    case Signal::Ignore:
      diagBytes(Flood::IgnoredSignal, "ignore l2cap signal:[ ", packet, " ]");
      return;
    case Signal::Reject:
      w.u8(kL2capCommandReject).u8(*identifier).u16(2).u16(0x0000);  // command not understood
      send(kCidLeSignaling, w.written());
      return;
    case Signal::ParameterUpdate: {
      if (*length != 8) {
        w.u8(kL2capCommandReject).u8(*identifier).u16(2).u16(0x0000);
        send(kCidLeSignaling, w.written());
        return;
      }
      ConnectionParameters p{*r.u16(), *r.u16(), *r.u16(), *r.u16()};
      const bool accept = p.valid();
      w.u8(kL2capConnectionParameterUpdateResponse).u8(*identifier).u16(2).u16(accept ? 0x0000 : 0x0001);
      send(kCidLeSignaling, w.written());
      if (accept && lower_.updateConnection) lower_.updateConnection(p);
      return;
    }
  }
}

void L2cap::receiveSmp(Bytes packet) {
  if (packet.empty()) return;
  // We never pair: a link that needs security is refused rather than left waiting.
  if (packet[0] == kSmpPairingRequest || packet[0] == kSmpSecurityRequest) {
    const std::uint8_t failed[] = {kSmpPairingFailed, kSmpPairingNotSupported};
    send(kCidSmp, failed);
  }
}

Status L2cap::send(std::uint16_t cid, Bytes payload) {
  if (payload.size() > 0xFFFF) return Error{"l2cap frame too long"};
  std::vector<std::uint8_t> frame(kBasicHeaderLength + payload.size());
  Writer(frame).u16(static_cast<std::uint16_t>(payload.size())).u16(cid).bytes(payload);

  std::lock_guard lock(sendMutex_);
  if (closed_) return Error{"disconnected"};
  return sendFrame(frame);
}

Status L2cap::sendFrame(const std::vector<std::uint8_t>& frame) {
  if (!lower_.sendAclFragment || lower_.aclMtu == 0) return Error{"no acl transport"};
  Bytes rest(frame);
  std::uint8_t flag = kAclFirstNonFlushable;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), lower_.aclMtu);
    if (Status s = lower_.sendAclFragment(flag, rest.first(n))) return s;
    rest = rest.subspan(n);
    flag = kAclContinuing;
  }
  return std::nullopt;
}

}  // namespace ble
