// The shared-instance byte stream: frames come out the same however the
// stream is split into reads, each within the size limits, and a framed
// packet sent after any garbage comes out whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "rns/hdlc.h"

using namespace meshlark::rns;

namespace {

constexpr std::size_t kMin = 2;
constexpr std::size_t kMax = 600;

std::vector<Bytes> deframe(const std::vector<ByteView>& chunks) {
  hdlc::Deframer deframer(kMin, kMax);
  std::vector<Bytes> frames;
  for (ByteView chunk : chunks) {
    deframer.feed(chunk, [&](ByteView frame) { frames.emplace_back(frame.begin(), frame.end()); });
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t split_seed = input.ConsumeIntegral<std::uint16_t>();
  const Bytes packet = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 700));
  const Bytes stream = input.ConsumeRemainingBytes<std::uint8_t>();

  const std::vector<Bytes> whole = deframe({ByteView(stream)});
  for (const Bytes& frame : whole) FUZZ_CHECK(frame.size() >= kMin && frame.size() <= kMax);

  std::vector<ByteView> pieces;
  std::size_t at = 0;
  std::size_t step = split_seed % 7 + 1;
  while (at < stream.size()) {
    const std::size_t n = std::min(step, stream.size() - at);
    pieces.push_back(ByteView(stream).subspan(at, n));
    at += n;
    step = (step * 5 + split_seed) % 13 + 1;
  }
  FUZZ_CHECK(deframe(pieces) == whole);

  // Garbage, then the framed packet: the frames of the garbage come first
  // (its unfinished last frame, if any, closed by the packet's opening flag),
  // and the packet is the last frame out.
  const Bytes framed = hdlc::frame(packet);
  const std::vector<Bytes> frames = deframe({ByteView(stream), ByteView(framed)});
  FUZZ_CHECK(frames.size() >= whole.size());
  FUZZ_CHECK(std::equal(whole.begin(), whole.end(), frames.begin()));
  const bool in_range = packet.size() >= kMin && packet.size() <= kMax;
  const std::size_t extra = frames.size() - whole.size();
  FUZZ_CHECK(extra <= (in_range ? 2u : 1u));
  if (in_range) FUZZ_CHECK(extra >= 1 && frames.back() == packet);
  return 0;
}
