// HDLC-like framing on the shared-instance socket: 7E || escaped(packet) || 7E.
// Escaping turns 7D into 7D 5D and 7E into 7D 5E. No address, control or CRC.
#pragma once

#include <cstdint>
#include <functional>

#include "rns/bytes.h"

namespace meshlark::rns::hdlc {

constexpr std::uint8_t FLAG = 0x7E;
constexpr std::uint8_t ESC = 0x7D;
constexpr std::uint8_t ESC_MASK = 0x20;

Bytes frame(ByteView packet);

// Turns a byte stream into frames. Bytes between two flags form a frame; the
// closing flag of one frame opens the next. Frames shorter than `min_frame`
// (keepalives are empty frames) and longer than `max_frame` are dropped, and
// a partial frame growing past twice `max_frame` is discarded.
class Deframer {
 public:
  using FrameHandler = std::function<void(ByteView frame)>;
  Deframer(std::size_t min_frame, std::size_t max_frame) : min_frame_(min_frame), max_frame_(max_frame) {}

  void feed(ByteView chunk, const FrameHandler& on_frame);
  // Forgets a partial frame (after a reconnect).
  void reset();

 private:
  std::size_t min_frame_;
  std::size_t max_frame_;
  Bytes current_;
  bool in_frame_ = false;
  bool escape_ = false;
  bool overflow_ = false;
};

}  // namespace meshlark::rns::hdlc
