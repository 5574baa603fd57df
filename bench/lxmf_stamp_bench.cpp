// Stamp work: the propagation stamp a message needs before it can go to a
// propagation node (cost 16 by default), the message-stamp workblock, and the
// raw search rate. Reported per stamp; the whole job (workblock, then search
// on every core) is what a sender waits for.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "lxmf/stamps.h"
#include "rns/crypto/random.h"

namespace {

using namespace meshlark;

void BM_PropagationStamp(benchmark::State& state) {
  const int cost = static_cast<int>(state.range(0));
  std::atomic<bool> cancel{false};
  std::uint64_t attempts = 0;
  for (auto _ : state) {
    const rns::Bytes transient_id = rns::crypto::random_bytes(32);
    const rns::Bytes workblock = lxmf::stamp_workblock(transient_id, lxmf::WORKBLOCK_EXPAND_ROUNDS_PN);
    auto result = lxmf::generate_stamp(workblock, cost, cancel);
    if (!result) state.SkipWithError("no stamp");
    attempts += result ? result->attempts : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["attempts/stamp"] = benchmark::Counter(static_cast<double>(attempts) / state.iterations());
  state.counters["threads"] = std::thread::hardware_concurrency();
}
// Medians over repetitions: a stamp's work is geometric, so single runs scatter.
BENCHMARK(BM_PropagationStamp)->Arg(13)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(8)->Repetitions(8)
    ->ReportAggregatesOnly(true)->UseRealTime();

void BM_Workblock(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const rns::Bytes material = rns::crypto::random_bytes(32);
  for (auto _ : state) benchmark::DoNotOptimize(lxmf::stamp_workblock(material, rounds));
  state.SetBytesProcessed(state.iterations() * rounds * 256);
}
BENCHMARK(BM_Workblock)->Arg(lxmf::WORKBLOCK_EXPAND_ROUNDS_PN)->Arg(lxmf::WORKBLOCK_EXPAND_ROUNDS)
    ->Unit(benchmark::kMillisecond);

// Candidates tried per second by the search on all cores (cost too high to
// finish; the search is cancelled after a fixed time).
void BM_SearchRate(benchmark::State& state) {
  const rns::Bytes workblock = lxmf::stamp_workblock(rns::crypto::random_bytes(32), lxmf::WORKBLOCK_EXPAND_ROUNDS_PN);
  std::uint64_t attempts = 0;
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    std::thread stopper([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel = true;
    });
    std::uint64_t tried = 0;
    auto result = lxmf::generate_stamp(workblock, 250, cancel, 0, &tried);
    stopper.join();
    attempts += tried;
    benchmark::DoNotOptimize(result);
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(attempts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
