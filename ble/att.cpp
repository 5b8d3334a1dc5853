// SPDX-License-Identifier: MIT
#include "ble/att.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "ble/log.hpp"

namespace ble {

// All fields are read first and checked together, so a short PDU shows up as an empty optional and
// a long one as a reader with bytes left. Exactly five bytes pass: 01 0A 12 00 0A is a refused
// request 0x0A on handle 0x0012 with code 0x0A.
Result<AttErrorResponse> AttErrorResponse::parse(Bytes pdu) {
  Reader r(pdu);
  auto opcode = r.u8();
  auto request = r.u8();
  auto handle = r.u16();
  auto code = r.u8();
  if (!opcode || *opcode != kAttErrorResponse || !request || !handle || !code || !r.empty())
    return fail("malformed response");
  return AttErrorResponse{*request, *handle, *code};
}

namespace {

Error malformed() { return Error{"malformed response"}; }

// The opcode, then the body; nothing for another opcode or a PDU no MTU of
// ours lets through.
std::optional<Bytes> responseBody(Bytes pdu, std::uint8_t opcode) {
  // The empty test has to come first, since pdu[0] on an empty span is undefined. A PDU of the
  // opcode alone passes with an empty body, so callers check for that themselves.
  if (pdu.empty() || pdu[0] != opcode || pdu.size() > kAttReceiveMtu) return std::nullopt;
  return pdu.subspan(1);
}

// A length (or Find Information's format) byte, and the size of entry it means.
struct EntryForm {
  std::uint8_t tag;
  // The whole entry, handle included. Most responses send this very number as the tag; Find
  // Information sends format 1 for 4 bytes (handle and 16-bit UUID) and 2 for 18.
  std::size_t size;
};

// The entry size and the entries after the opcode and the length byte: a
// length the response allows, at least one entry, and a body that is a whole
// number of entries.
std::optional<std::pair<std::size_t, Reader>> entries(Bytes pdu, std::uint8_t opcode, EntryForm shortForm,
                                                      EntryForm longForm) {
  auto body = responseBody(pdu, opcode);
  if (!body) return std::nullopt;
  Reader r(*body);
  auto tag = r.u8();
  if (!tag || (*tag != shortForm.tag && *tag != longForm.tag)) return std::nullopt;
  const std::size_t entry = *tag == shortForm.tag ? shortForm.size : longForm.size;
  // Emptiness needs its own test, because 0 % entry is 0 and would pass. With 7-byte entries, 14
  // bytes left are two entries and 15 are refused.
  if (r.empty() || r.remaining() % entry != 0) return std::nullopt;
  // The reader stands on the first entry and holds whole entries only, which is why the parsers
  // dereference their reads unchecked.
  return std::pair{entry, r};
}

// The one UUID size (2 or 16) a response's entries share; 2 when there are none.
template <class List>
std::optional<std::size_t> uuidSize(const List& list) {
  // The first entry sets the size the others must match, since one length byte describes them all.
  // On a mixed list the serializers return an empty vector instead of a PDU.
  const std::size_t size = list.empty() ? 2 : list[0].uuid.size();
  if (size != 2 && size != 16) return std::nullopt;
  for (const auto& item : list)
    if (item.uuid.size() != size) return std::nullopt;
  return size;
}

// size is the room given to the writer; the result is then cut to what was really written.
std::vector<std::uint8_t> pduOf(std::size_t size, auto write) {
  std::vector<std::uint8_t> out(size);
  Writer w(out);
  write(w);
  out.resize(w.size());
  return out;
}

}  // namespace

// This response has no length byte, its entries being a fixed 4 bytes, so the checks that
// entries() does for the others are made here.
Result<FindByTypeValueResponse> FindByTypeValueResponse::parse(Bytes pdu) {
  auto body = responseBody(pdu, kAttFindByTypeValueResponse);
  if (!body || body->empty() || body->size() % 4 != 0) return fail(malformed());
  FindByTypeValueResponse response;
  Reader r(*body);
  while (!r.empty()) {
    // Braces fix the evaluation order left to right, so the first handle is read before the end
    // handle; function arguments in parentheses would not promise that.
    Group g{*r.u16(), *r.u16()};
    // A range that ends before it starts, or a group the list will not take, fails the whole
    // response; the caller never gets a shortened list.
    if (g.end < g.found || !response.groups.push_back(g)) return fail(malformed());
  }
  return response;
}

std::vector<std::uint8_t> FindByTypeValueResponse::serialize() const {
  return pduOf(1 + 4 * groups.size(), [&](Writer& w) {
    w.u8(kAttFindByTypeValueResponse);
    for (const Group& g : groups) w.u16(g.found).u16(g.end);
  });
}

Result<ReadByGroupTypeResponse> ReadByGroupTypeResponse::parse(Bytes pdu) {
  // 6 is two handles and a 2-byte UUID, 20 the same with a 16-byte one. The length minus 4 is then
  // the UUID size taken in the loop.
  auto list = entries(pdu, kAttReadByGroupTypeResponse, {6, 6}, {20, 20});
  if (!list) return fail(malformed());
  auto& [length, r] = *list;
  ReadByGroupTypeResponse response;
  while (!r.empty()) {
    Group g;
    g.handle = *r.u16();
    g.end = *r.u16();
    g.uuid = *r.take(length - 4);
    if (g.end < g.handle || !response.groups.push_back(g)) return fail(malformed());
  }
  return response;
}

// With no groups this yields just the opcode and length 6, which parse() refuses because it wants
// at least one entry.
std::vector<std::uint8_t> ReadByGroupTypeResponse::serialize() const {
  auto uuid = uuidSize(groups);
  if (!uuid) return {};
  const std::size_t length = 4 + *uuid;
  return pduOf(2 + length * groups.size(), [&](Writer& w) {
    w.u8(kAttReadByGroupTypeResponse).u8(static_cast<std::uint8_t>(length));
    for (const Group& g : groups) w.u16(g.handle).u16(g.end).bytes(g.uuid);
  });
}

Result<ReadByTypeResponse> ReadByTypeResponse::parse(Bytes pdu) {
  // 7 is handle, properties, value handle and a 2-byte UUID; 21 has the 16-byte UUID.
  auto list = entries(pdu, kAttReadByTypeResponse, {7, 7}, {21, 21});
  if (!list) return fail(malformed());
  auto& [length, r] = *list;
  ReadByTypeResponse response;
  while (!r.empty()) {
    Declaration d;
    d.handle = *r.u16();
    d.properties = *r.u8();
    d.valueHandle = *r.u16();
    d.uuid = *r.take(length - 5);
    // The value must lie after its declaration; an equal handle is refused too.
    if (d.valueHandle <= d.handle || !response.declarations.push_back(d)) return fail(malformed());
  }
  return response;
}

std::vector<std::uint8_t> ReadByTypeResponse::serialize() const {
  auto uuid = uuidSize(declarations);
  if (!uuid) return {};
  const std::size_t length = 5 + *uuid;
  return pduOf(2 + length * declarations.size(), [&](Writer& w) {
    w.u8(kAttReadByTypeResponse).u8(static_cast<std::uint8_t>(length));
    for (const Declaration& d : declarations) w.u16(d.handle).u8(d.properties).u16(d.valueHandle).bytes(d.uuid);
  });
}

Result<FindInformationResponse> FindInformationResponse::parse(Bytes pdu) {
  auto list = entries(pdu, kAttFindInformationResponse, {1, 4}, {2, 18});
  if (!list) return fail(malformed());
  auto& [entry, r] = *list;
  FindInformationResponse response;
  while (!r.empty()) {
    Information i;
    i.handle = *r.u16();
    i.uuid = *r.take(entry - 2);
    if (!response.information.push_back(i)) return fail(malformed());
  }
  return response;
}

std::vector<std::uint8_t> FindInformationResponse::serialize() const {
  auto uuid = uuidSize(information);
  if (!uuid) return {};
  // The second byte is a format code here, not a length, so the UUID size is mapped to 2 or 1.
  const bool wide = *uuid == 16;
  return pduOf(2 + (wide ? 18 : 4) * information.size(), [&](Writer& w) {
    w.u8(kAttFindInformationResponse).u8(wide ? 2 : 1);
    for (const Information& i : information) w.u16(i.handle).bytes(i.uuid);
  });
}

std::string attErrorText(std::uint8_t code) {
  const char* name = nullptr;
  switch (code) {
    case 0x01: name = "invalid handle"; break;
    case 0x02: name = "read not permitted"; break;
    case 0x03: name = "write not permitted"; break;
    case 0x04: name = "invalid pdu"; break;
    case 0x05: name = "insufficient authentication"; break;
    case 0x06: name = "request not supported"; break;
    case 0x07: name = "invalid offset"; break;
    case 0x08: name = "insufficient authorization"; break;
    case 0x09: name = "prepare queue full"; break;
    case 0x0A: name = "attribute not found"; break;
    case 0x0B: name = "attribute not long"; break;
    case 0x0C: name = "encryption key size too short"; break;
    case 0x0D: name = "invalid attribute value length"; break;
    case 0x0E: name = "unlikely error"; break;
    case 0x0F: name = "insufficient encryption"; break;
    case 0x10: name = "unsupported group type"; break;
    case 0x11: name = "insufficient resources"; break;
    case 0x12: name = "database out of sync"; break;
    case 0x13: name = "value not allowed"; break;
    case 0xFC: name = "write request rejected"; break;
    case 0xFD: name = "client characteristic configuration descriptor improperly configured"; break;
    case 0xFE: name = "procedure already in progress"; break;
    case 0xFF: name = "out of range"; break;
    default:
      // Codes outside the table and this range, such as 0x14 or 0xA0, are reported as reserved.
      if (code >= 0x80 && code <= 0x9F)
        name = "application error";
      else
        name = "reserved error";
      break;
  }
  char line[96];
  std::snprintf(line, sizeof line, "%s (0x%02x)", name, code);
  return line;
}

AttBearer::AttBearer(Send send, std::chrono::milliseconds timeout) : send_(std::move(send)), timeout_(timeout) {}

// Stored without mutex_, and receiveValue() reads it without, so set it before PDUs can arrive on
// another thread.
void AttBearer::setValueReceiver(ValueReceiver receiver) { valueReceiver_ = std::move(receiver); }

// The handler runs on the thread whose request timed out, after mutex_ is released but while
// transaction_ is still held.
void AttBearer::setTimeoutHandler(std::function<void()> handler) { timeoutHandler_ = std::move(handler); }

bool AttBearer::timedOut() const {
  std::lock_guard lock(mutex_);
  return timedOut_;
}

void AttBearer::setExchangedMtu(std::uint16_t ours, std::uint16_t theirs) {
  std::lock_guard lock(mutex_);
  // The smaller offer wins, but never below the default: with ours at 517, a peer's 100 gives 100
  // and a peer's 10 gives 23.
  mtu_ = std::max(kAttMtuDefault, std::min(ours, theirs));
}

std::uint16_t AttBearer::mtu() const {
  std::lock_guard lock(mutex_);
  return mtu_;
}

void AttBearer::close() {
  std::lock_guard lock(mutex_);
  // Nothing here clears broken_ again, so later requests fail at once. The notify wakes a request
  // still waiting, which would otherwise sit out its timeout.
  broken_ = Error{"disconnected"};
  answered_.notify_all();
}

Result<std::vector<std::uint8_t>> AttBearer::request(Bytes pdu) {
  // Held for the whole exchange: there is one pending_ and one answer_, so a second caller waits
  // its turn.
  std::lock_guard turn(transaction_);
  {
    std::lock_guard lock(mutex_);
    if (broken_) return fail(*broken_);
    if (pdu.empty() || pdu.size() > mtu_) return fail("request does not fit the mtu");
    // Set before sending, or receiveResponse() would drop a quick answer as unexpected.
    pending_ = pdu[0];
    haveAnswer_ = false;
  }
  // Unlocked: the answer may arrive before send_ returns, even from inside it.
  Status sent = send_(pdu);
  std::unique_lock lock(mutex_);
  // A send error counts only if no answer came; an answer proves that the request got out.
  if (sent && !haveAnswer_) {
    pending_.reset();
    return fail(*sent);
  }
  // The predicate is tested before sleeping, so an answer or a close that came earlier is not
  // missed.
  answered_.wait_for(lock, timeout_, [&] { return haveAnswer_ || broken_.has_value(); });
  pending_.reset();
  // Looked at before broken_, so an answer that arrived just ahead of close() is still delivered.
  if (haveAnswer_) {
    haveAnswer_ = false;
    return std::move(answer_);
  }
  if (broken_) return fail(*broken_);
  // A transaction that timed out leaves the bearer unusable: a late answer
  // could not be told from the answer to a new request.
  broken_ = Error{"timeout"};
  timedOut_ = true;
  // Released first so that the handler can call close(), mtu() or timedOut(), which take mutex_
  // themselves; timedOut() already says true by then.
  lock.unlock();
  if (timeoutHandler_) timeoutHandler_();
  return fail("timeout");
}

// Lists responses to requests of other kinds too: an opcode missing here would fall through
// receive() and could be answered as if it were a peer's request.
bool AttBearer::isResponse(std::uint8_t opcode) const {
  switch (opcode) {
    case kAttErrorResponse:
    case kAttExchangeMtuResponse:
    case kAttFindInformationResponse:
    case kAttFindByTypeValueResponse:
    case kAttReadByTypeResponse:
    case kAttReadResponse:
    case 0x0D:  // Read Blob Response
    case 0x0F:  // Read Multiple Response
    case kAttReadByGroupTypeResponse:
    case kAttWriteResponse:
    case 0x17:  // Prepare Write Response
    case 0x19:  // Execute Write Response
    case 0x21:  // Read Multiple Variable Response
      return true;
    default:
      return false;
  }
}

void AttBearer::receive(Bytes pdu) {
  if (pdu.empty()) return;
  const std::uint8_t opcode = pdu[0];
  if (isResponse(opcode)) {
    receiveResponse(pdu);
  } else if (opcode == kAttHandleValueNotification || opcode == kAttHandleValueIndication) {
    receiveValue(pdu);
  } else if (opcode == kAttHandleValueConfirmation || opcode == kAttMultipleHandleValueNotification ||
             (opcode & kAttCommandFlag)) {
    // Commands and signed writes want no answer, and we keep no attributes to
    // write; we never offered to take several values in one notification.
  } else {
    // Whatever is left counts as a request, unknown opcodes included, and gets a reply.
    answerPeerRequest(pdu);
  }
}

void AttBearer::receiveResponse(Bytes pdu) {
  std::lock_guard lock(mutex_);
  if (!pending_ || haveAnswer_) {
    diag(Flood::UnexpectedResponse, "att: dropped a response with no request pending");
    return;
  }
  const std::uint8_t opcode = pdu[0];
  // A response's opcode is its request's plus one: Read 0x0A is answered by 0x0B. An error
  // response names its request inside instead, hence the separate check below.
  bool ours = opcode == *pending_ + 1;
  if (opcode == kAttErrorResponse) {
    auto error = AttErrorResponse::parse(pdu);
    if (!error) {
      diag(Flood::MalformedAtt, "att: dropped a malformed error response");
      return;
    }
    ours = error->requestOpcode == *pending_;
  }
  // pending_ stays set after a mismatch, so the right answer can still arrive within the timeout.
  if (!ours) {
    if (!diagAllowed(Flood::MismatchedResponse)) return;
    char line[64];
    std::snprintf(line, sizeof line, "Request 0x%02x got a mismatched response: 0x%02x", *pending_, opcode);
    diag(line);
    return;
  }
  // Copied, because request() picks it up later on its own thread, when the caller's buffer may be
  // gone.
  answer_.assign(pdu.begin(), pdu.end());
  haveAnswer_ = true;
  pending_.reset();
  answered_.notify_all();
}

void AttBearer::receiveValue(Bytes pdu) {
  Reader r(pdu);
  r.u8();
  auto handle = r.u16();
  if (!handle) {
    diag(Flood::MalformedAtt, "att: dropped a malformed handle value pdu");
    return;
  }
  // Confirm at once, so the peer may send its next indication while this one
  // waits for its handler.
  if (pdu[0] == kAttHandleValueIndication) {
    const std::uint8_t confirmation[] = {kAttHandleValueConfirmation};
    send_(confirmation);
  }
  // Called on the receiving thread without mutex_ held. A PDU of only opcode and handle gives an
  // empty value.
  if (valueReceiver_) valueReceiver_(*handle, r.rest());
}

// The peer acting as a client: we hold no attributes, but an MTU exchange is
// owed an answer, and every other request an error.
void AttBearer::answerPeerRequest(Bytes pdu) {
  const std::uint8_t opcode = pdu[0];
  if (opcode == kAttExchangeMtuRequest) {
    Reader r(pdu);
    r.u8();
    auto theirs = r.u16();
    // Only a PDU of exactly three bytes is accepted; a short or long one gets the invalid PDU
    // error below and leaves the MTU as it was.
    if (theirs && r.empty()) {
      const std::uint8_t response[] = {kAttExchangeMtuResponse, kAttReceiveMtu & 0xFF, kAttReceiveMtu >> 8};
      send_(response);
      // Our side of the minimum is the same kAttReceiveMtu just sent, so both ends arrive at the
      // same figure.
      setExchangedMtu(kAttReceiveMtu, *theirs);
      return;
    }
    const std::uint8_t invalid[] = {kAttErrorResponse, opcode, 0x00, 0x00, kAttErrorInvalidPdu};
    send_(invalid);
    return;
  }
  // The handle is zero because the refusal concerns the request itself, not an attribute.
  const std::uint8_t error[] = {kAttErrorResponse, opcode, 0x00, 0x00, kAttErrorRequestNotSupported};
  send_(error);
}

}  // namespace ble
