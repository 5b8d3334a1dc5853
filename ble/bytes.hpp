// SPDX-License-Identifier: MIT
#pragma once
// Bounds-checked little-endian reading and writing. Everything the controller or a
// peer sends is read through Reader, which refuses to read past the end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace ble {

using Bytes = std::span<const std::uint8_t>;

class Reader {
 public:
  explicit Reader(Bytes data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  std::size_t position() const { return pos_; }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> u16() {
    if (remaining() < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u24() {
    if (remaining() < 3) return std::nullopt;
    std::uint32_t v = data_[pos_] | (data_[pos_ + 1] << 8) | (static_cast<std::uint32_t>(data_[pos_ + 2]) << 16);
    pos_ += 3;
    return v;
  }
  // The next n bytes, or nothing when fewer remain.
  std::optional<Bytes> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    Bytes v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  Bytes rest() {
    Bytes v = data_.subspan(pos_);
    pos_ = data_.size();
    return v;
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Writes into a caller-owned buffer; a write that does not fit marks the writer
// as overflowed instead of running past the end.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

  Writer& u8(std::uint8_t v) {
    if (fits(1)) out_[pos_++] = v;
    return *this;
  }
  Writer& u16(std::uint16_t v) {
    if (fits(2)) {
      out_[pos_++] = static_cast<std::uint8_t>(v);
      out_[pos_++] = static_cast<std::uint8_t>(v >> 8);
    }
    return *this;
  }
  Writer& bytes(Bytes v) {
    if (fits(v.size())) {
      if (!v.empty()) std::memcpy(out_.data() + pos_, v.data(), v.size());
      pos_ += v.size();
    }
    return *this;
  }

  bool ok() const { return !overflow_; }
  std::size_t size() const { return pos_; }
  std::span<const std::uint8_t> written() const { return {out_.data(), pos_}; }

 private:
  bool fits(std::size_t n) {
    if (overflow_ || out_.size() - pos_ < n) {
      overflow_ = true;
      return false;
    }
    return true;
  }
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

inline std::uint16_t le16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace ble
