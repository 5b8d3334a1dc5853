// SPDX-License-Identifier: MIT
#pragma once
// The kernel's HCI socket: adapter selection and exclusive bring-up, then H4
// packets (packet-type byte first) in and out.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ble/bytes.hpp"
#include "ble/error.hpp"

namespace ble {

// An adapter's own address as the kernel reports it, least significant
// byte first.
using BdAddr = std::array<std::uint8_t, 6>;
// One adapter, by the kernel's index or by its address.
using AdapterChoice = std::variant<int, BdAddr>;

enum H4Type : std::uint8_t { kH4Command = 0x01, kH4Acl = 0x02, kH4Sco = 0x03, kH4Event = 0x04 };

struct H4Packet {
  std::uint8_t type = 0;
  Bytes body;  // the HCI packet after the type byte; valid until the next read
};

// True on a thread that has read an HCI socket: the one that delivers every
// answer, so it must never wait for one.
bool onReaderThread();

class Transport {
 public:
  // Takes ownership of fd. A stream socket is framed by the HCI headers; any
  // other kind (the kernel's HCI socket, a SEQPACKET pair) gives one packet
  // per read.
  Transport(int fd, std::string name, bool rawChannel = false, int index = -1);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The first adapter, by index from firstIndex, that supports LE and that we
  // can take; with only (an index or an address), that adapter and no other
  // is looked at.
  static Result<std::unique_ptr<Transport>> openAdapter(int firstIndex = 0,
                                                        const std::optional<AdapterChoice>& only = std::nullopt);
  // A user-channel socket bound by an earlier run: taken on (what it has
  // queued since is dropped) if its adapter is still there and, with only,
  // is that one; else closed, and the error says why.
  static Result<std::unique_ptr<Transport>> adopt(int fd, const std::optional<AdapterChoice>& only = std::nullopt);

  // Reader thread only. Nothing (no error) when no packet came within wait
  // (negative: no limit) or wake() was called meanwhile. A datagram socket
  // is read in batches: what a burst queued comes in one call, and is handed
  // out packet by packet; it polls again once the socket is empty.
  Result<std::optional<H4Packet>> read(std::chrono::milliseconds wait);
  // Any thread: makes a waiting read() return, so the reader can look at its
  // timers or stop. The reader sleeps otherwise: an idle link costs no CPU.
  void wake();
  // Any thread; one whole packet per call.
  Status write(std::uint8_t type, Bytes body);
  // For tests and fuzzing, before anything is written: writes go to sink
  // instead of the socket (which may then be -1); a false from it fails the
  // write as a broken socket would. Called with the stack's locks held: it
  // may only take the packet.
  using WriteSink = std::function<bool(std::uint8_t type, Bytes body)>;
  void divertWrites(WriteSink sink) { sink_ = std::move(sink); }

  // Called once, after the diagnostic line, when a read or write fails. Set
  // before any thread reads or writes.
  void setLostHandler(std::function<void(const Error&)> lost);
  // From now on failures are ours (shutting down): no line, no lost report.
  void quiet() { quiet_ = true; }

  const std::string& name() const { return name_; }
  bool rawChannel() const { return raw_; }
  int index() const { return index_; }  // the kernel's adapter index; -1 for a given socket
  int socket() const { return fd_; }

 private:
  struct Batch;
  Error lose(const char* what, int err);
  Result<bool> readable(std::chrono::milliseconds wait);
  Result<std::optional<H4Packet>> readBatched(std::chrono::milliseconds wait);
  std::optional<std::size_t> framedLength() const;

  int fd_;
  int wakeFd_;  // eventfd
  std::string name_;
  bool raw_;
  int index_;
  bool stream_ = false;
  bool busy_ = false;  // stream: the last read found bytes, try for more before polling
  std::unique_ptr<Batch> batch_;        // datagram sockets' packets
  std::unique_ptr<std::uint8_t[]> in_;  // stream: one packet (the longest HCI allows)
  std::size_t have_ = 0;      // bytes in in_ (stream framing)
  std::size_t consumed_ = 0;  // bytes of in_ handed out by the last read
  std::mutex writeMutex_;
  WriteSink sink_;
  std::vector<std::uint8_t> out_;
  std::function<void(const Error&)> lostHandler_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> quiet_{false};
};

}  // namespace ble
