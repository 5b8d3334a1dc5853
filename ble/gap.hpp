// SPDX-License-Identifier: MIT
#pragma once
// GAP for a central: scanning and what advertisements the bridge gets to see,
// and the one connection: create, time out, cancel, disconnect, parameters.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/bytes.hpp"
#include "ble/clock.hpp"
#include "ble/error.hpp"
#include "ble/hci.hpp"

namespace ble {

enum AdvertisingEventType : std::uint8_t {
  kAdvInd = 0x00,         // connectable, scannable, undirected
  kAdvDirectInd = 0x01,   // connectable, directed
  kAdvScanInd = 0x02,     // scannable, undirected
  kAdvNonconnInd = 0x03,  // neither
  kScanRsp = 0x04,
};

inline constexpr std::uint8_t kAdShortenedLocalName = 0x08;
inline constexpr std::uint8_t kAdCompleteLocalName = 0x09;
inline constexpr std::size_t kMaxLegacyAdvertisingData = 31;

struct AdvertisingReport {
  std::uint8_t eventType = 0;
  PeerAddress address;
  Bytes data;
  std::int8_t rssi = 0;
};

// The reports of one LE Advertising Report event (from Num_Reports on). A
// report that does not fit ends the event: what follows it cannot be trusted.
std::vector<AdvertisingReport> parseAdvertisingReports(Bytes reports);

struct AdStructure {
  std::uint8_t type = 0;
  Bytes data;
};
// One block of advertising data or scan response data. A length of 0 ends
// the block (the rest is padding); a structure running past the end is
// dropped.
std::vector<AdStructure> parseAdStructures(Bytes data);
// The last Shortened or Complete Local Name of one block; nothing when there is none.
std::optional<std::string> lastLocalName(Bytes data);

// An advertisement as the bridge sees it. The two blocks stay apart: each has
// its own padding and may end in a broken structure, which must not hide what
// the other one carries.
struct Presented {
  PeerAddress address;
  bool connectable = false;
  std::vector<std::uint8_t> advertisingData;
  std::vector<std::uint8_t> scanResponse;  // empty when none came
  std::int8_t rssi = 0;
};
// The local name: the scan response's when it has one (it comes last), else
// the advertising data's; empty when neither has one.
std::string localName(const Presented& p);

// Holds a scannable advertiser's data until its scan response arrives, so a
// name in either reaches the bridge in one piece. Bounded: when full, the
// advertiser heard from longest ago is forgotten.
class AdvertisementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  explicit AdvertisementCache(std::size_t capacity = kDefaultCapacity);

  std::optional<Presented> receive(const AdvertisingReport& report);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    PeerAddress address;
    std::uint8_t eventType;
    std::vector<std::uint8_t> data;
  };
  std::size_t capacity_;
  std::vector<Entry> entries_;  // oldest first
};

// LE Create Connection parameters for a peer: 2.5 ms scan while initiating,
// 7.5 ms connection interval, no latency, 100 ms supervision timeout.
std::array<std::uint8_t, 25> leCreateConnectionParameters(const PeerAddress& peer);

class Gap {
 public:
  using Clock = ble::Clock;  // tests and fuzzing move it
  struct Options {
    std::chrono::milliseconds connectTimeout{20000};  // the Linux kernel's LE connect timeout
    std::chrono::milliseconds cancelTimeout{2000};    // for the controller to confirm a cancel
    std::chrono::milliseconds disconnectTimeout{40000};  // beyond the longest supervision timeout
    // Some controllers filter duplicates by address alone: one report per
    // advertiser per scan enable, so no scan response follows a scannable
    // advertisement, and neither is presented (they go together). A filtered
    // scan still on after this long (the owner stops it on a match) goes on
    // with the filter off. A controller that filters as it should passes an
    // advertisement and its scan response within a second or two; this leaves
    // room for a lost scan response or two, and keeps the wait short behind a
    // strict one. Once off, the filter stays off until the scan ends.
    std::chrono::milliseconds unfilteredAfter{3000};
  };
  // Called on the reader thread, never with a lock held.
  struct Events {
    std::function<void(const Presented&)> discovered;
    std::function<void(std::uint16_t handle, const PeerAddress&, const LinkParameters&)> connected;
    // A failed or cancelled attempt (no handle) or the end of the link.
    std::function<void(const PeerAddress&, std::optional<std::uint16_t> handle, const Error&)> ended;
    // The link's parameters changed (LE Connection Update Complete).
    std::function<void(std::uint16_t handle, const LinkParameters&)> updated;
    // The controller refused to start scanning (also with its filter off).
    std::function<void(const Error&)> scanFailed;
    // Scanning goes on with the controller's duplicate filter off.
    std::function<void(std::chrono::milliseconds after)> scanUnfiltered;
    // The controller refused the scan without its filter (why); scanning
    // goes on with the filter.
    std::function<void(const Error&)> scanFilterKept;
  };

  Gap(Hci& hci, Events events, Options options);

  // None of these waits for the controller: they run on the reader thread
  // too, which is the one to deliver its answers. A refused start reaches
  // Events::scanFailed; a refused stop is logged. A filtered scan that is
  // still on after Options::unfilteredAfter, with no connection pending or up,
  // is switched to an unfiltered one (tick()), once; a refused switch goes on
  // filtered (Events::scanFilterKept), and reaches Events::scanFailed only
  // when the filtered scan cannot be had again either.
  void startScanning(bool filterDuplicates);
  void stopScanning();
  // Ignored while an attempt is pending or a link is up (one connection at a
  // time). A failure ends the attempt through Events::ended.
  void connect(const PeerAddress& peer);
  // Cancels the attempt or disconnects the link, without waiting; nothing is
  // sent when there is neither.
  void disconnect(const PeerAddress& peer);
  // The same for the link on this handle (nothing when it is not ours).
  void disconnectLink(std::uint16_t handle);
  void updateConnection(std::uint16_t handle, const ConnectionParameters& p);

  // Reader thread.
  void receive(const Event& event);
  void tick(Clock::time_point now);
  // When tick() next has work: an attempt, a cancel or a disconnect waiting
  // for the controller, or a filtered scan to switch. Nothing when no timer
  // runs.
  std::optional<Clock::time_point> nextDeadline();
  // The adapter is gone: ends the attempt or link; false when there was none.
  bool lost(const Error& why);

 private:
  enum class Phase { Idle, Connecting, Cancelling, Connected };
  struct Ending {
    PeerAddress peer;
    std::optional<std::uint16_t> handle;
    Error why;
  };

  void receiveReports(Bytes reports);
  void receiveConnectionComplete(const LeConnectionComplete& e);
  void receiveDisconnectionComplete(const DisconnectionComplete& e);
  void receiveParameterRequest(const LeRemoteConnectionParameterRequest& e);
  void receiveUpdateComplete(const LeConnectionUpdateComplete& e);
  bool filterDue() const;                     // mutex_ held
  void liftDuplicateFilter(std::uint64_t scan);
  void unfilteredRefused(std::uint64_t scan, const Error& why);
  void refilteredAnswered(std::uint64_t scan, const Error& switchRefused, Status refused);
  void postStopIfStopped();
  void cancelAttempt(Clock::time_point now);  // mutex_ held
  void disconnectHeld();                      // mutex_ held
  void connectRefused(std::uint64_t attempt, const Error& why);
  void report(std::optional<Ending> ending);

  Hci& hci_;
  Events events_;
  const Options options_;

  // Reader thread only: reports are parsed there.
  AdvertisementCache cache_;

  std::mutex mutex_;
  bool scanning_ = false;  // asked for; the controller may yet refuse
  bool filtering_ = false;  // with the controller's duplicate filter
  bool switched_ = false;   // this scan's switch to an unfiltered one is made (or refused)
  bool offRefused_ = false;  // the switch's "off" was refused: the scan never stopped
  std::uint64_t scan_ = 0;  // counts starts, so a late answer finds its scan gone
  Clock::time_point unfilterAt_;
  Phase phase_ = Phase::Idle;
  PeerAddress peer_;
  std::uint16_t handle_ = 0;
  std::uint64_t attempt_ = 0;
  bool disconnecting_ = false;
  Clock::time_point deadline_;
};

}  // namespace ble
