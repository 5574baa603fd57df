#include "rns/hdlc.h"

#include <gtest/gtest.h>

#include "rns/constants.h"
#include "vectors_fixture.h"

namespace meshlark::rns::hdlc {
namespace {

using testing::hex;

std::vector<Bytes> deframe_all(Deframer& deframer, const std::vector<Bytes>& chunks) {
  std::vector<Bytes> frames;
  for (const Bytes& chunk : chunks) {
    deframer.feed(chunk, [&](ByteView frame) { frames.emplace_back(frame.begin(), frame.end()); });
  }
  return frames;
}

TEST(Hdlc, EscapesFlagAndEscapeBytes) {
  EXPECT_EQ(frame(hex("017e027d03")), hex("7e 01 7d5e 02 7d5d 03 7e"));
  EXPECT_EQ(frame(hex("7d7e")), hex("7e 7d5d 7d5e 7e")) << "escape first, then flag: no double escaping";
  EXPECT_EQ(frame({}), hex("7e7e"));
}

TEST(Hdlc, DeframesAcrossChunksAndSharedFlags) {
  Bytes a(40, 0x11);
  a[5] = FLAG;
  a[6] = ESC;
  Bytes b(25, 0x22);
  Bytes stream = concat(frame(a), frame(b));
  Deframer whole(HEADER_MINSIZE + 1, LOCAL_HW_MTU);
  EXPECT_EQ(deframe_all(whole, {stream}), (std::vector<Bytes>{a, b}));

  // Byte by byte, and with the closing flag of one frame opening the next.
  Bytes framed_a = frame(a);
  Bytes framed_b = frame(b);
  Bytes shared = concat(framed_a, Bytes(framed_b.begin() + 1, framed_b.end()));
  std::vector<Bytes> bytewise;
  for (std::uint8_t byte : shared) bytewise.push_back(Bytes{byte});
  Deframer split(HEADER_MINSIZE + 1, LOCAL_HW_MTU);
  EXPECT_EQ(deframe_all(split, bytewise), (std::vector<Bytes>{a, b}));
}

TEST(Hdlc, DropsKeepalivesShortOversizedAndNoise) {
  Deframer deframer(HEADER_MINSIZE + 1, 100);
  Bytes good(30, 0x33);
  std::vector<Bytes> chunks = {
      hex("0102030405"),        // noise before any flag
      hex("7e7e"),              // keepalive
      frame(Bytes(19, 0x44)),   // header-sized: too short
      frame(Bytes(101, 0x55)),  // over the maximum
      frame(Bytes(250, 0x66)),  // grows past twice the maximum
      frame(good),
  };
  EXPECT_EQ(deframe_all(deframer, chunks), (std::vector<Bytes>{good}));
}

TEST(Hdlc, ResetForgetsAPartialFrame) {
  Deframer deframer(HEADER_MINSIZE + 1, LOCAL_HW_MTU);
  Bytes partial = frame(Bytes(30, 0x01));
  partial.resize(10);
  Bytes good(30, 0x02);
  deframe_all(deframer, {partial});
  deframer.reset();
  EXPECT_EQ(deframe_all(deframer, {frame(good)}), (std::vector<Bytes>{good}));
}

}  // namespace
}  // namespace meshlark::rns::hdlc
