// Stamp work: the propagation stamp a message needs before it can go to a
// propagation node (cost 16 by default), a destination stamp at value 25
// (unexpanded 90-byte material, 14-byte stamp), the workblocks, and the raw
// search rate. Each iteration is one whole job as a sender waits for it
// (workblock, then the search on every core); one iteration per repetition,
// so the median aggregate is the median stamp (the work is geometric and
// single stamps scatter widely).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "lxmf/stamps.h"
#include "rns/crypto/random.h"

namespace {

using namespace meshlark;

constexpr std::size_t DESTINATION_STAMP_SIZE = 14;

void BM_PropagationStamp(benchmark::State& state) {
  const int cost = static_cast<int>(state.range(0));
  std::atomic<bool> cancel{false};
  std::uint64_t attempts = 0;
  for (auto _ : state) {
    const rns::Bytes transient_id = rns::crypto::random_bytes(32);
    const rns::Bytes workblock = lxmf::stamp_workblock(transient_id, lxmf::WORKBLOCK_EXPAND_ROUNDS_PN, 0);
    auto result = lxmf::generate_stamp(workblock, cost, cancel);
    if (!result) state.SkipWithError("no stamp");
    attempts += result ? result->attempts : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["attempts"] = benchmark::Counter(static_cast<double>(attempts) / state.iterations());
  state.counters["threads"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_PropagationStamp)
    ->Arg(13)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(31)
    ->UseRealTime();

// A destination stamp as a Reticulum 1.6 announce carries it: material =
// destination hash || public key || name hash, value 25.0.
void BM_DestinationStamp(benchmark::State& state) {
  std::atomic<bool> cancel{false};
  std::uint64_t attempts = 0;
  // An integer value: its target is 2^(256 - value) on either grid.
  const lxmf::StampTarget target = lxmf::cost_target(static_cast<int>(state.range(0)));
  lxmf::StampSearchOptions options;
  options.stamp_length = DESTINATION_STAMP_SIZE;
  for (auto _ : state) {
    const rns::Bytes material = rns::crypto::random_bytes(16 + 64 + 10);
    auto result = lxmf::search_stamp(material, target, cancel, options);
    if (!result) state.SkipWithError("no stamp");
    attempts += result ? result->attempts : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["attempts"] = benchmark::Counter(static_cast<double>(attempts) / state.iterations());
}
BENCHMARK(BM_DestinationStamp)->Arg(25)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

void BM_Workblock(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const rns::Bytes material = rns::crypto::random_bytes(32);
  for (auto _ : state) benchmark::DoNotOptimize(lxmf::stamp_workblock(material, rounds, threads));
  state.SetBytesProcessed(state.iterations() * rounds * 256);
}
BENCHMARK(BM_Workblock)
    ->Args({lxmf::WORKBLOCK_EXPAND_ROUNDS_PN, 1})
    ->Args({lxmf::WORKBLOCK_EXPAND_ROUNDS_PN, 0})
    ->Args({lxmf::WORKBLOCK_EXPAND_ROUNDS, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Candidates tried per second by the search on all cores (a target no
// candidate meets; the search is cancelled after a fixed time), over a
// propagation workblock (32-byte candidates) and over destination material
// (14-byte candidates).
void BM_SearchRate(benchmark::State& state) {
  const bool destination = state.range(0) != 0;
  const rns::Bytes workblock =
      destination ? rns::crypto::random_bytes(90)
                  : lxmf::stamp_workblock(rns::crypto::random_bytes(32), lxmf::WORKBLOCK_EXPAND_ROUNDS_PN, 0);
  lxmf::StampSearchOptions options;
  options.stamp_length = destination ? DESTINATION_STAMP_SIZE : lxmf::STAMP_SIZE;
  std::uint64_t attempts = 0;
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    std::thread stopper([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    std::uint64_t tried = 0;
    options.attempts = &tried;
    auto result = lxmf::search_stamp(workblock, lxmf::StampTarget{}, cancel, options);
    stopper.join();
    attempts += tried;
    benchmark::DoNotOptimize(result);
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchRate)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
