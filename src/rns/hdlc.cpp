#include "rns/hdlc.h"

namespace meshlark::rns::hdlc {

Bytes frame(ByteView packet) {
  Bytes out;
  out.reserve(packet.size() + packet.size() / 8 + 2);
  out.push_back(FLAG);
  for (std::uint8_t byte : packet) {
    if (byte == FLAG || byte == ESC) {
      out.push_back(ESC);
      out.push_back(static_cast<std::uint8_t>(byte ^ ESC_MASK));
    } else {
      out.push_back(byte);
    }
  }
  out.push_back(FLAG);
  return out;
}

void Deframer::feed(ByteView chunk, const FrameHandler& on_frame) {
  for (std::uint8_t byte : chunk) {
    if (byte == FLAG) {
      if (in_frame_ && !overflow_ && !escape_ && current_.size() >= min_frame_ && current_.size() <= max_frame_) {
        on_frame(current_);
      }
      current_.clear();
      in_frame_ = true;
      escape_ = false;
      overflow_ = false;
      continue;
    }
    if (!in_frame_ || overflow_) continue;  // bytes outside any frame are noise
    if (escape_) {
      current_.push_back(static_cast<std::uint8_t>(byte ^ ESC_MASK));
      escape_ = false;
    } else if (byte == ESC) {
      escape_ = true;
    } else {
      current_.push_back(byte);
    }
    if (current_.size() > 2 * max_frame_) {
      overflow_ = true;
      current_.clear();
      current_.shrink_to_fit();
    }
  }
}

void Deframer::reset() {
  current_.clear();
  in_frame_ = false;
  escape_ = false;
  overflow_ = false;
}

}  // namespace meshlark::rns::hdlc
