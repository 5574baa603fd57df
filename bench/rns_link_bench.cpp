// Links, requests and resources of our stack, in one process: two links wired
// back to back (no sockets), so the numbers are the protocol work itself
// (keys, signatures, encryption, hashing, compression, windowing).
//
// The comparison with the reference stack over a real rnsd, and with our
// client fetching from a reference node, is bench/rns_link_interop_bench.py.
#include <benchmark/benchmark.h>

#include <deque>
#include <functional>
#include <random>

#include "rns/link.h"
#include "rns/request_codec.h"

namespace meshlark::rns {
namespace {

// Two links that hand each other their packets; callbacks run in line once
// the sending side has let go of its lock.
class Pair {
 public:
  explicit Pair(std::uint32_t mtu) {
    auto identity = Identity::create();
    auto own = std::make_shared<Destination>(identity, Direction::in, DestinationType::single, "bench",
                                             std::vector<std::string>{"link"});
    served = std::make_shared<ServedDestination>(own);
    auto target = std::make_shared<Destination>(Identity::from_public_key(identity->public_key()), Direction::out,
                                                DestinationType::single, "bench", std::vector<std::string>{"link"});
    Link::Options options;
    options.mtu = mtu;
    initiator = Link::create_initiator(environment(true), target, options);
    initiator->send_request(now);
    pump();
  }

  void pump() {
    while (!wire.empty() || !tasks.empty()) {
      while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
      }
      if (wire.empty()) break;
      auto [to_responder, packet] = std::move(wire.front());
      wire.pop_front();
      if (!to_responder) {
        initiator->receive(packet, now);
      } else if (!responder) {
        responder = Link::create_responder(environment(false), served, packet, {}, now);
        responder->prove(now);
      } else {
        responder->receive(packet, now);
      }
    }
  }

  double now = 1'700'000'000.0;
  std::shared_ptr<ServedDestination> served;
  LinkRef initiator;
  LinkRef responder;

 private:
  LinkEnvironment environment(bool from_initiator) {
    LinkEnvironment env;
    env.send = [this, from_initiator](const Packet& packet) {
      // Through the wire format, as a socket would carry it.
      wire.emplace_back(from_initiator, *unpack_packet(packet.pack()).packet);
      return true;
    };
    env.post = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    env.clock = [this] { return now; };
    return env;
  }
  std::deque<std::pair<bool, Packet>> wire;
  std::deque<std::function<void()>> tasks;
};

Bytes random_data(std::size_t size) {
  std::mt19937 engine(7);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(engine());
  return out;
}

void BM_LinkEstablishment(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair(MTU);
    if (pair.initiator->state() != LinkState::active) state.SkipWithError("link not established");
  }
}
BENCHMARK(BM_LinkEstablishment)->Unit(benchmark::kMicrosecond);

void BM_PageRequest(benchmark::State& state) {
  Pair pair(MTU);
  Bytes page;
  MsgpackWriter(page).bin(random_data(static_cast<std::size_t>(state.range(0))));
  RequestHandler handler;
  handler.path = "/page/index.mu";
  handler.generator = [&](const RequestContext&) { return Response::value(page); };
  pair.served->register_request_handler(handler);
  int answered = 0;
  for (auto _ : state) {
    RequestReceipt::Callbacks callbacks;
    callbacks.response = [&](const RequestReceiptRef&) { ++answered; };
    pair.initiator->request("/page/index.mu", {}, callbacks, 15, pair.now);
    pair.pump();
  }
  if (answered != state.iterations()) state.SkipWithError("a request went unanswered");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// One packet (at MTU 500), then resources of a few parts and of a whole segment.
BENCHMARK(BM_PageRequest)->Arg(300)->Arg(20'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_ResourceTransfer(benchmark::State& state) {
  auto mtu = static_cast<std::uint32_t>(state.range(0));
  const std::size_t size = 10 * 1000 * 1000;
  Bytes data = random_data(size);
  for (auto _ : state) {
    Pair pair(mtu);
    pair.initiator->set_resource_strategy(ResourceStrategy::accept_all);
    bool complete = false;
    pair.initiator->set_resource_concluded_callback([&](const LinkRef&, const ResourceResult& result) {
      complete = result.status == resource::Status::complete && result.data.size() == size;
    });
    OutgoingResource::Options options;
    options.auto_compress = state.range(1) != 0;
    pair.responder->send_resource(data, options, {}, pair.now);
    pair.pump();
    if (!complete) state.SkipWithError("transfer incomplete");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
// 10 MB (ten segments), at the network MTU and the local interface's, with
// and without the (here futile) compression attempt the reference makes.
BENCHMARK(BM_ResourceTransfer)
    ->Args({500, 1})
    ->Args({500, 0})
    ->Args({262144, 1})
    ->Args({262144, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace meshlark::rns
