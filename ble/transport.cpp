// SPDX-License-Identifier: MIT
#include "ble/transport.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "ble/log.hpp"

namespace ble {

namespace {

// The kernel's HCI socket interface, as the Linux ABI defines it.
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoHci = 1;
constexpr int kSolHci = 0;
constexpr int kHciFilterOption = 2;
constexpr std::uint16_t kHciChannelRaw = 0;
constexpr std::uint16_t kHciChannelUser = 1;
constexpr std::uint16_t kHciMaxDevices = 16;
constexpr std::uint32_t kHciFlagUp = 1u << 0;

const unsigned long kHciDevUp = _IOW('H', 201, int);
const unsigned long kHciDevDown = _IOW('H', 202, int);
const unsigned long kHciDevReset = _IOW('H', 203, int);
const unsigned long kHciGetDevList = _IOR('H', 210, int);
const unsigned long kHciGetDevInfo = _IOR('H', 211, int);

struct SockaddrHci {
  sa_family_t family;
  std::uint16_t dev;
  std::uint16_t channel;
};

struct HciDevReq {
  std::uint16_t devId;
  std::uint32_t devOpt;
};

struct HciDevListReq {
  std::uint16_t devNum;
  HciDevReq devReq[kHciMaxDevices];
};

struct HciDevStats {
  std::uint32_t errRx, errTx, cmdTx, evtRx, aclTx, aclRx, scoTx, scoRx, byteRx, byteTx;
};

struct HciDevInfo {
  std::uint16_t devId;
  char name[8];
  std::uint8_t bdaddr[6];
  std::uint32_t flags;
  std::uint8_t type;
  std::uint8_t features[8];
  std::uint32_t pktType;
  std::uint32_t linkPolicy;
  std::uint32_t linkMode;
  std::uint16_t aclMtu;
  std::uint16_t aclPkts;
  std::uint16_t scoMtu;
  std::uint16_t scoPkts;
  HciDevStats stat;
};
static_assert(offsetof(HciDevListReq, devReq) == 4 && sizeof(HciDevReq) == 8);
static_assert(offsetof(HciDevInfo, flags) == 16 && offsetof(HciDevInfo, features) == 21);
static_assert(offsetof(HciDevInfo, aclMtu) == 44 && sizeof(HciDevInfo) == 92);

struct HciFilter {
  std::uint32_t typeMask;
  std::uint32_t eventMask[2];
  std::uint16_t opcode;
};

// Largest H4 packet: type byte, ACL header, 16-bit length of payload.
constexpr std::size_t kMaxPacket = 1 + 4 + 0xFFFF;
// Packets one read of a datagram socket takes at most.
constexpr unsigned kBatch = 8;

std::string errorText(int err) {
  char buf[128];
  return std::string(strerror_r(err, buf, sizeof buf));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int hciSocket() { return ::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtProtoHci); }

bool devInfo(int ctl, std::uint16_t id, HciDevInfo& info) {
  info = HciDevInfo{};
  info.devId = id;
  return ::ioctl(ctl, kHciGetDevInfo, &info) == 0;
}

// The kernel knows the controller's features once it has been up; before that
// they read as zeros.
bool featuresKnown(const HciDevInfo& info) {
  return std::any_of(std::begin(info.features), std::end(info.features), [](std::uint8_t b) { return b != 0; });
}
// LE Supported (Controller): feature bit 38.
bool supportsLe(const HciDevInfo& info) { return info.features[4] & 0x40; }

std::string nameOf(const HciDevInfo& info) { return std::string(info.name, strnlen(info.name, sizeof info.name)); }

int bindChannel(int fd, std::uint16_t dev, std::uint16_t channel) {
  SockaddrHci addr{};
  addr.family = kAfBluetooth;
  addr.dev = dev;
  addr.channel = channel;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// "00:1A:7D:DA:71:13", as the kernel's tools and the address parser write it.
std::string addressText(const BdAddr& a) {
  char text[18];
  for (int i = 0; i < 6; ++i) {
    const std::uint8_t b = a[static_cast<std::size_t>(5 - i)];
    text[i * 3] = "0123456789ABCDEF"[b >> 4];
    text[i * 3 + 1] = "0123456789ABCDEF"[b & 15];
    text[i * 3 + 2] = i < 5 ? ':' : '\0';
  }
  return text;
}

BdAddr addressOf(const HciDevInfo& info) {
  BdAddr a;
  std::memcpy(a.data(), info.bdaddr, a.size());
  return a;
}

enum class Outcome { Taken, Busy, Skip };

struct Attempt {
  Outcome outcome;
  int fd = -1;
  bool raw = false;
};

// The raw channel shares the adapter with the kernel, which must have it up.
Attempt takeRaw(int ctl, std::uint16_t id, const std::string& name) {
  Fd fd(hciSocket());
  int err = 0;
  if (fd.get() < 0) err = errno;
  if (!err && ::ioctl(ctl, kHciDevUp, static_cast<int>(id)) < 0 && errno != EALREADY) err = errno;
  if (!err && bindChannel(fd.get(), id, kHciChannelRaw) < 0) err = errno;
  if (!err) {
    HciFilter filter{};
    filter.typeMask = (1u << kH4Event) | (1u << kH4Acl);
    filter.eventMask[0] = filter.eventMask[1] = 0xFFFFFFFFu;
    if (::setsockopt(fd.get(), kSolHci, kHciFilterOption, &filter, sizeof filter) < 0) err = errno;
  }
  if (err == EBUSY) return {Outcome::Busy};
  if (err) {
    diag("dev: " + name + " can't bind to hci raw channel, err: " + errorText(err) + ".");
    return {Outcome::Skip};
  }
  return {Outcome::Taken, fd.release(), true};
}

// While a handler is held up (standard output into a pipe nobody reads) the
// reader reads nothing, and what the controller sends meanwhile waits in the
// socket, then is dropped by the kernel. Room for a few thousand packets
// there; forced where we may (we still hold CAP_NET_ADMIN here), else what
// the system allows. Kernel memory, taken only while packets wait.
void keepBacklog(int fd) {
  constexpr int kBytes = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBytes, sizeof kBytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBytes, sizeof kBytes);
}

Attempt take(int ctl, std::uint16_t id, std::string& name) {
  HciDevInfo info;
  if (!devInfo(ctl, id, info)) return {Outcome::Skip};
  name = nameOf(info);
  const std::string dev = "dev: " + name;
  if (featuresKnown(info) && !supportsLe(info)) {
    diag(dev + " does not support LE");
    return {Outcome::Skip};
  }
  // Up (or reset) first so the kernel has looked at the controller, then down:
  // the user channel binds only to an adapter that is down.
  // Busy is worth another try; anything else (a radio blocked by rfkill
  // gives ERFKILL) is said and the adapter skipped.
  auto refused = [&](const char* step, int err) -> Attempt {
    if (err == EBUSY) return {Outcome::Busy};
    diag(dev + " " + step + " failed, err: " + errorText(err) + ".");
    return {Outcome::Skip};
  };
  const bool wasUp = info.flags & kHciFlagUp;
  int rc;
  if (wasUp) {
    diag(dev + " reset");
    rc = ::ioctl(ctl, kHciDevReset, static_cast<int>(id));
  } else {
    diag(dev + " up");
    rc = ::ioctl(ctl, kHciDevUp, static_cast<int>(id));
    if (rc < 0 && errno == EALREADY) rc = 0;
  }
  if (rc < 0) return refused(wasUp ? "reset" : "up", errno);
  if (!featuresKnown(info) && devInfo(ctl, id, info) && !supportsLe(info)) {
    diag(dev + " does not support LE");
    return {Outcome::Skip};
  }
  diag(dev + " down");
  if (::ioctl(ctl, kHciDevDown, static_cast<int>(id)) < 0 && errno != EALREADY) return refused("down", errno);

  // Said once taken, on either channel. The address is the name to give
  // SKYVANER_ADAPTER: it stays when the index does not.
  auto opened = [&] {
    diag(dev + " opened");
    if (addressOf(info) == BdAddr{}) (void)devInfo(ctl, id, info);  // first read before the kernel had it
    diag(dev + " has the address " + addressText(addressOf(info)));
  };
  Fd fd(hciSocket());
  if (fd.get() < 0) return {Outcome::Skip};
  if (bindChannel(fd.get(), id, kHciChannelUser) == 0) {
    opened();
    return {Outcome::Taken, fd.release(), false};
  }
  if (errno == EBUSY) return {Outcome::Busy};
  diag(dev + " can't bind to hci user channel, err: " + errorText(errno) + ".");
  Attempt raw = takeRaw(ctl, id, name);
  if (raw.outcome == Outcome::Taken) opened();
  return raw;
}

// The one adapter with that address, down ones too: the kernel read it when
// it first set the controller up.
Result<std::uint16_t> findByAddress(int ctl, const std::vector<std::uint16_t>& ids, const BdAddr& wanted) {
  std::vector<std::string> found;
  std::uint16_t at = 0;
  for (std::uint16_t id : ids) {
    HciDevInfo info;
    if (devInfo(ctl, id, info) && addressOf(info) == wanted) {
      found.push_back(nameOf(info));
      at = id;
    }
  }
  const std::string address = addressText(wanted);
  if (found.empty()) {
    diag("dev: no adapter has the address " + address + ".");
    return fail("no adapter has the address " + address);
  }
  if (found.size() > 1) {
    std::string names = found[0];
    for (std::size_t i = 1; i < found.size(); ++i) names += (i + 1 == found.size() ? " and " : ", ") + found[i];
    diag("dev: " + names + " all have the address " + address + "; name one by its index.");
    return fail("more than one adapter has the address " + address);
  }
  diag("dev: " + address + " is " + found[0]);
  return at;
}

}  // namespace

Result<std::unique_ptr<Transport>> Transport::openAdapter(int firstIndex, const std::optional<AdapterChoice>& only) {
  Fd ctl(hciSocket());
  if (ctl.get() < 0) return fail("hci socket: " + errorText(errno));
  HciDevListReq list{};
  list.devNum = kHciMaxDevices;
  if (::ioctl(ctl.get(), kHciGetDevList, &list) < 0) return fail("hci device list: " + errorText(errno));
  std::vector<std::uint16_t> ids;
  for (std::uint16_t i = 0; i < std::min(list.devNum, kHciMaxDevices); ++i) ids.push_back(list.devReq[i].devId);
  std::sort(ids.begin(), ids.end());
  if (only) {
    // The others are not touched at all: they may serve someone else.
    int index;
    if (const BdAddr* address = std::get_if<BdAddr>(&*only)) {
      Result<std::uint16_t> found = findByAddress(ctl.get(), ids, *address);
      if (!found) return fail(found.error());
      index = *found;
    } else {
      index = std::get<int>(*only);
      if (std::find(ids.begin(), ids.end(), index) == ids.end()) {
        diag("dev: hci" + std::to_string(index) + " not found.");
        return fail("hci" + std::to_string(index) + " not found");
      }
    }
    ids.assign(1, static_cast<std::uint16_t>(index));
  }

  // Busy: the kernel's own set-up of a controller that has just appeared
  // (plugged in, or reset by its driver), or another program holding it.
  // Once a second, five attempts at most.
  constexpr int kAttempts = 5;
  std::string why = "no bluetooth adapter";
  for (std::uint16_t id : ids) {
    if (id < firstIndex) continue;
    std::string name = "hci" + std::to_string(id);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      Attempt a = take(ctl.get(), id, name);
      if (a.outcome == Outcome::Taken) {
        keepBacklog(a.fd);
        return std::make_unique<Transport>(a.fd, name, a.raw, id);
      }
      if (a.outcome == Outcome::Skip) {
        why = "no usable LE adapter";
        break;
      }
      why = name + " busy";
      if (attempt < kAttempts) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return fail(why);
}

Result<std::unique_ptr<Transport>> Transport::adopt(int fd, const std::optional<AdapterChoice>& only) {
  Fd kept(fd);
  SockaddrHci bound{};
  socklen_t length = sizeof bound;
  // The kernel unbinds the socket of an adapter that went away (unplugged,
  // or registered anew after a USB reset): EBADFD.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) < 0) return fail("its adapter is gone");
  if (length < sizeof bound || bound.family != kAfBluetooth || bound.channel != kHciChannelUser)
    return fail("not a user-channel socket");
  Fd ctl(hciSocket());
  HciDevInfo info;
  if (ctl.get() < 0 || !devInfo(ctl.get(), bound.dev, info)) return fail("its adapter is gone");
  const std::string name = nameOf(info);
  if (only) {
    const BdAddr* address = std::get_if<BdAddr>(&*only);
    if (address ? addressOf(info) != *address : std::get<int>(*only) != bound.dev)
      return fail("it is " + name + " (" + addressText(addressOf(info)) + "), not the chosen adapter");
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return fail(name + " hung up");
  // What the controller said after the last run stopped reading belongs to
  // that run. A controller that keeps talking meanwhile is not read for
  // ever: the set-up's reset ends what it is doing, and the stack ignores
  // what it did not ask for.
  std::vector<std::uint8_t> stale(kMaxPacket);
  for (int packets = 0; packets < 100'000;) {
    const ssize_t n = ::recv(fd, stale.data(), stale.size(), MSG_DONTWAIT);
    if (n > 0) {
      ++packets;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return fail(name + " read failed, err: " + (n == 0 ? std::string("closed") : errorText(errno)));
  }
  diag("dev: " + name + " opened, kept from the last run");
  return std::make_unique<Transport>(kept.release(), name, false, bound.dev);
}

namespace {
thread_local bool readerThread = false;
}  // namespace

bool onReaderThread() { return readerThread; }

// What one recvmmsg reads: up to kBatch packets, each into a buffer of its own
// that stays as it is until the next recvmmsg.
struct Transport::Batch {
  std::unique_ptr<std::uint8_t[]> data;  // kBatch buffers of kMaxPacket
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  unsigned got = 0;   // packets the last recvmmsg read
  unsigned next = 0;  // the next of them to hand out
};

Transport::Transport(int fd, std::string name, bool rawChannel, int index)
    : fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      name_(std::move(name)),
      raw_(rawChannel),
      index_(index) {
  int type = 0;
  socklen_t len = sizeof type;
  stream_ = ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

Transport::~Transport() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Transport::wake() {
  if (sink_) return;  // nobody sleeps in read(): the caller runs the loop
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void Transport::setLostHandler(std::function<void(const Error&)> lost) { lostHandler_ = std::move(lost); }

Error Transport::lose(const char* what, int err) {
  Error e{errorText(err)};
  if (lost_.exchange(true) || quiet_) return e;
  diag("dev: " + name_ + " " + what + " failed, err: " + e.text + ".");
  if (lostHandler_) lostHandler_(e);
  return e;
}

// Total length of the packet at the front of the stream buffer, type byte
// included; nothing while its header is incomplete, 0 for an unknown type.
std::optional<std::size_t> Transport::framedLength() const {
  if (have_ < 1) return std::nullopt;
  std::size_t header;
  switch (in_[0]) {
    case kH4Event: header = 2; break;
    case kH4Acl: header = 4; break;
    case kH4Command:
    case kH4Sco: header = 3; break;
    default: return 0;
  }
  if (have_ < 1 + header) return std::nullopt;
  std::size_t payload = in_[0] == kH4Acl ? le16(Bytes(in_.get(), have_), 3) : in_[header];
  return 1 + header + payload;
}

// Sleeps until the socket has something to read (true), or wait runs out or
// wake() was called (false).
Result<bool> Transport::readable(std::chrono::milliseconds wait) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const int timeout = wait.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30));
  int ready = ::poll(p, wakeFd_ >= 0 ? 2 : 1, timeout);
  if (ready < 0 && errno != EINTR) return fail(lose("read", errno));
  if (ready <= 0) return false;
  if (p[1].revents & POLLIN) {
    std::uint64_t count;
    (void)!::read(wakeFd_, &count, sizeof count);
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) return false;
  }
  return true;
}

Result<std::optional<H4Packet>> Transport::read(std::chrono::milliseconds wait) {
  readerThread = true;
  if (lost_) return fail("adapter lost");
  if (!stream_) return readBatched(wait);
  // On first use: a transport whose writes are diverted is never read.
  // Not value-initialised: untouched pages cost no memory.
  if (!in_) in_.reset(new std::uint8_t[kMaxPacket]);
  if (consumed_) {
    std::memmove(in_.get(), in_.get() + consumed_, have_ - consumed_);
    have_ -= consumed_;
    consumed_ = 0;
  }
  for (;;) {
    std::optional<std::size_t> n = framedLength();
    if (n && *n == 0) return fail(lose("read", EPROTO));
    if (n && *n <= have_) {
      consumed_ = *n;
      return std::optional<H4Packet>(H4Packet{in_[0], Bytes(in_.get() + 1, *n - 1)});
    }
    if (busy_) {
      // A busy link has its next bytes waiting more often than not: one
      // recv, no poll. Wake-ups wait for the poll; whatever asked for one is
      // looked at between packets anyway.
      ssize_t got = ::recv(fd_, in_.get() + have_, kMaxPacket - have_, MSG_DONTWAIT);
      if (got > 0) {
        have_ += static_cast<std::size_t>(got);
        continue;
      }
      busy_ = false;
      if (got == 0) return fail(lose("read", EPIPE));
      if (errno != EAGAIN && errno != EINTR) return fail(lose("read", errno));
    }
    Result<bool> ready = readable(wait);
    if (!ready) return fail(ready.error());
    if (!*ready) return std::optional<H4Packet>();
    ssize_t got = ::recv(fd_, in_.get() + have_, kMaxPacket - have_, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) return std::optional<H4Packet>();
      return fail(lose("read", errno));
    }
    if (got == 0) return fail(lose("read", EPIPE));  // the other end closed
    busy_ = true;
    have_ += static_cast<std::size_t>(got);
  }
}

// One packet per datagram. A paced link costs one poll and one recvmmsg per
// packet; a burst is read in batches, and a batch of more than one packet,
// which says packets are queueing, is followed by a read without polling
// first (a paced link never pays for that read's EAGAIN). Wake-ups wait for
// the poll; whatever asked for one is looked at between packets anyway.
Result<std::optional<H4Packet>> Transport::readBatched(std::chrono::milliseconds wait) {
  if (!batch_) {
    // On first use: a transport whose writes are diverted is never read.
    batch_ = std::make_unique<Batch>();
    Batch& b = *batch_;
    // Not value-initialised: untouched pages cost no memory.
    b.data.reset(new std::uint8_t[kBatch * kMaxPacket]);
    for (unsigned i = 0; i < kBatch; ++i) {
      b.iov[i] = iovec{b.data.get() + i * kMaxPacket, kMaxPacket};
      b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
      b.msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  Batch& b = *batch_;
  for (;;) {
    if (b.next < b.got) {
      const std::uint8_t* p = b.data.get() + b.next * kMaxPacket;
      const std::size_t n = b.msgs[b.next++].msg_len;
      if (n == 0) return fail(lose("read", EPIPE));  // the other end closed
      return std::optional<H4Packet>(H4Packet{p[0], Bytes(p + 1, n - 1)});
    }
    const bool queueing = b.got > 1;
    b.got = b.next = 0;
    if (!queueing) {
      Result<bool> ready = readable(wait);
      if (!ready) return fail(ready.error());
      if (!*ready) return std::optional<H4Packet>();
    }
    const int n = ::recvmmsg(fd_, b.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      b.got = static_cast<unsigned>(n);
      continue;
    }
    if (n == 0) return fail(lose("read", EPIPE));
    if (errno != EINTR && errno != EAGAIN) return fail(lose("read", errno));
    if (!queueing) return std::optional<H4Packet>();
    // Nothing left of the burst: poll.
  }
}

Status Transport::write(std::uint8_t type, Bytes body) {
  std::lock_guard lock(writeMutex_);
  if (lost_) return Error{"adapter lost"};
  if (sink_) return sink_(type, body) ? Status{} : Status{lose("write", EIO)};
  out_.resize(1 + body.size());
  out_[0] = type;
  if (!body.empty()) std::memcpy(out_.data() + 1, body.data(), body.size());
  std::size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, out_.data() + done, out_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lose("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace ble
