// Resources from a hostile or broken sender.
//
// First byte even: the rest is a resource advertisement as it would arrive
// decrypted. It either unpacks (and packs back to an advertisement that
// unpacks to the same fields) or not; an accepted one is then fed parts and
// hashmap updates cut from the same input, with the clock stepping on, and
// must end without touching memory outside its stream.
//
// First byte odd: an honest sender with fuzzer-chosen data, and a wire that
// drops, repeats, reorders and corrupts packets as the input says. Whatever
// happens, a receiver that completes holds exactly the data sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "fuzz_check.h"
#include "rns/constants.h"
#include "rns/crypto/token.h"
#include "rns/hash.h"
#include "rns/resource_advertisement.h"
#include "rns/resource_receiver.h"
#include "rns/resource_sender.h"

using namespace meshlark::rns;

namespace {

class WireIO : public ResourceIO {
 public:
  explicit WireIO(const Bytes& key) : token_(key) {}
  std::size_t send_packet(PacketType type, std::uint8_t context, ByteView payload) override {
    const bool clear = type == PacketType::proof || context == context::RESOURCE || context == context::CACHE_REQUEST;
    sent.push_back({context, clear ? Bytes(payload.begin(), payload.end()) : token_.encrypt(payload)});
    return HEADER_MINSIZE + sent.back().second.size();
  }
  Bytes packet_hash(PacketType, std::uint8_t context, ByteView payload) const override {
    return full_hash(concat(Bytes{context}, payload));
  }
  Bytes encrypt(ByteView plaintext) const override { return token_.encrypt(plaintext); }
  std::optional<Bytes> decrypt(ByteView token) const override { return token_.decrypt(token); }
  double link_rtt() const override { return 0.05; }
  bool active() const override { return true; }

  std::deque<std::pair<std::uint8_t, Bytes>> sent;

 private:
  crypto::Token token_;
};

const Bytes& key() {
  static const Bytes k = [] {
    Bytes out(64);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
  }();
  return k;
}

constexpr std::size_t kSdu = resource::sdu_for_mtu(MTU);

void hostile_advertisement(FuzzedDataProvider& input) {
  const Bytes packed = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 600));
  auto adv = ResourceAdvertisement::unpack(packed);
  if (!adv) return;
  FUZZ_CHECK(adv->transfer_size <= resource::MAX_TRANSFER_SIZE);
  auto again = ResourceAdvertisement::unpack(adv->pack());
  FUZZ_CHECK(again && again->pack() == adv->pack());

  WireIO io(key());
  double now = 1000;
  IncomingResource::Limits limits;
  limits.max_decompressed = 1 << 20;
  auto incoming = IncomingResource::accept(*adv, kSdu, {}, 0.05, 100, limits, now);
  if (!incoming) return;
  incoming->start(io, now);
  while (input.remaining_bytes() > 0 && !incoming->concluded()) {
    const Bytes chunk = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, kSdu + 8));
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: incoming->on_part(io, chunk, HEADER_MINSIZE + chunk.size(), now); break;
      case 1: incoming->on_hashmap_update(io, chunk, now); break;
      case 2: incoming->on_advertised_again(io, now); break;
      default: now += input.ConsumeIntegralInRange<int>(0, 120); incoming->tick(io, now);
    }
    FUZZ_CHECK(incoming->progress() >= 0.0 && incoming->progress() <= 1.0);
  }
}

void faulty_wire(FuzzedDataProvider& input) {
  const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(1, 40'000);
  const bool compressible = input.ConsumeBool();
  const Bytes pattern = input.ConsumeBytes<std::uint8_t>(16);
  Bytes data(length);
  for (std::size_t i = 0; i < length; ++i) {
    data[i] = compressible ? static_cast<std::uint8_t>(i / 300) : static_cast<std::uint8_t>(i * 131 + (i >> 7));
    if (!pattern.empty()) data[i] ^= pattern[i % pattern.size()];
  }

  WireIO sender_io(key()), receiver_io(key());
  double now = 1000;
  OutgoingResource out(data, {}, kSdu);
  out.start(sender_io, now);
  std::unique_ptr<IncomingResource> in;
  // Every packet in flight gets the next fault from the input; zero (the
  // default once the input runs out) delivers it unchanged.
  auto fault = [&input] { return input.ConsumeIntegralInRange<int>(0, 9); };
  for (int round = 0; round < 400 && !(in && in->concluded() && out.concluded()); ++round) {
    bool moved = false;
    while (!sender_io.sent.empty()) {
      auto [ctx, payload] = sender_io.sent.front();
      sender_io.sent.pop_front();
      const int f = fault();
      if (f == 1) continue;                                                 // lost
      if (f == 2 && !payload.empty()) payload[payload.size() / 2] ^= 0x5a;  // corrupted
      if (f == 3) sender_io.sent.push_back({ctx, payload});                 // arrives again later
      moved = true;
      if (ctx == context::RESOURCE_ADV) {
        auto plain = receiver_io.decrypt(payload);
        if (!plain) continue;
        auto adv = ResourceAdvertisement::unpack(*plain);
        if (!adv) continue;
        if (!in) {
          in = IncomingResource::accept(*adv, kSdu, {}, 0.05, 100, {}, now);
          if (in) in->start(receiver_io, now);
        } else {
          in->on_advertised_again(receiver_io, now);
        }
      } else if (in && ctx == context::RESOURCE) {
        in->on_part(receiver_io, payload, HEADER_MINSIZE + payload.size(), now);
      } else if (in && ctx == context::RESOURCE_HMU) {
        if (auto plain = receiver_io.decrypt(payload)) in->on_hashmap_update(receiver_io, *plain, now);
      } else if (in && ctx == context::RESOURCE_ICL) {
        in->on_sender_cancelled();
      }
    }
    while (!receiver_io.sent.empty()) {
      auto [ctx, payload] = receiver_io.sent.front();
      receiver_io.sent.pop_front();
      const int f = fault();
      if (f == 1) continue;
      if (f == 2 && !payload.empty()) payload[payload.size() / 2] ^= 0x5a;
      moved = true;
      if (ctx == context::RESOURCE_REQ) {
        if (auto plain = sender_io.decrypt(payload)) out.on_request(sender_io, *plain, full_hash(payload), now);
      } else if (ctx == context::RESOURCE_PRF) {
        out.on_proof(sender_io, payload, now);
      } else if (ctx == context::RESOURCE_RCL) {
        out.on_rejected();
      }
    }
    if (!moved) {
      now += 1.0;
      out.tick(sender_io, now);
      if (in) in->tick(receiver_io, now);
    }
  }
  if (in && in->status() == resource::Status::complete) FUZZ_CHECK(in->take_data() == data);
  if (out.status() == resource::Status::complete) FUZZ_CHECK(in && in->status() == resource::Status::complete);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    hostile_advertisement(input);
  } else {
    faulty_wire(input);
  }
  return 0;
}
