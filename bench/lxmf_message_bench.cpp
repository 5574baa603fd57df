// Messages packed and signed, and unpacked and verified, per second: ours,
// and the reference lxmf's in the same run (measured by the reference
// itself in a child Python process; MESHLARK_REFERENCE_PYTHON names the
// interpreter that has rns and lxmf, default the interop venv's).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lxmf/message.h"
#include "rns/destination.h"

namespace {

using namespace meshlark;

struct Fixture {
  rns::IdentityRef sender = rns::Identity::create();
  rns::IdentityRef recipient = rns::Identity::create();
  rns::Bytes source =
      rns::Destination(sender, rns::Direction::out, rns::DestinationType::single, "lxmf", {"delivery"}).hash();
  rns::Bytes destination =
      rns::Destination(recipient, rns::Direction::out, rns::DestinationType::single, "lxmf", {"delivery"}).hash();
  lxmf::MessageContent content{1700000000.5, rns::to_bytes("Hello"), rns::Bytes(100, 'x'), {0x80}};
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_PackSign(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(lxmf::pack_message(f.destination, f.source, *f.sender, f.content));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackSign);

void BM_UnpackVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  const rns::Bytes packed = lxmf::pack_message(f.destination, f.source, *f.sender, f.content).packed;
  for (auto _ : state) {
    auto message = lxmf::unpack_message(packed);
    if (!message || !lxmf::signature_valid(*message, *f.sender)) state.SkipWithError("did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackVerify);

constexpr const char* REFERENCE_SCRIPT = R"(
import json, sys, time
import RNS, LXMF
RNS.loglevel = RNS.LOG_CRITICAL  # no instance runs here; keep its notes off stdout
count = int(sys.argv[1])
sender, recipient = RNS.Identity(), RNS.Identity()
src = RNS.Destination(sender, RNS.Destination.OUT, RNS.Destination.SINGLE, "lxmf", "delivery")
dst = RNS.Destination(recipient, RNS.Destination.OUT, RNS.Destination.SINGLE, "lxmf", "delivery")
RNS.Identity.remember(RNS.Identity.get_random_hash(), src.hash, sender.get_public_key(), None)
packed = []
start = time.perf_counter()
for i in range(count):
    m = LXMF.LXMessage(dst, src, b"x" * 100, b"Hello", desired_method=LXMF.LXMessage.DIRECT)
    m.timestamp = 1700000000.5
    m.pack()
    packed.append(m.packed)
pack_seconds = time.perf_counter() - start
start = time.perf_counter()
for data in packed:
    m = LXMF.LXMessage.unpack_from_bytes(data)
    assert m.signature_validated
verify_seconds = time.perf_counter() - start
print(json.dumps({"pack": pack_seconds / count, "verify": verify_seconds / count}))
)";

struct ReferenceTimes {
  double pack = 0;    // seconds per message
  double verify = 0;  // seconds per message
  std::string error;
};

const ReferenceTimes& reference_times() {
  static const ReferenceTimes times = [] {
    ReferenceTimes out;
    const char* env = std::getenv("MESHLARK_REFERENCE_PYTHON");
    const std::string python = env ? env : "/work/main/.venv-test/bin/python";
    if (!std::filesystem::exists(python)) {
      out.error = "no reference Python at " + python;
      return out;
    }
    const auto script = std::filesystem::temp_directory_path() / "meshlark_lxmf_reference_bench.py";
    std::ofstream(script) << REFERENCE_SCRIPT;
    const std::string command = python + " " + script.string() + " 2000 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pipe) ::pclose(pipe);
    std::filesystem::remove(script);
    try {
      const auto last_line = output.find_last_of('{');
      auto result = nlohmann::json::parse(last_line == std::string::npos ? output : output.substr(last_line));
      out.pack = result.at("pack").get<double>();
      out.verify = result.at("verify").get<double>();
    } catch (const std::exception&) {
      out.error = "the reference run failed: " + output;
    }
    return out;
  }();
  return times;
}

// The reference's per-message time, reported as this benchmark's iteration time.
void BM_Reference(benchmark::State& state, double ReferenceTimes::*which) {
  const ReferenceTimes& times = reference_times();
  if (!times.error.empty()) {
    state.SkipWithError(times.error.c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(times.*which);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Reference, PackSign, &ReferenceTimes::pack)->UseManualTime()->Iterations(2000);
BENCHMARK_CAPTURE(BM_Reference, UnpackVerify, &ReferenceTimes::verify)->UseManualTime()->Iterations(2000);

}  // namespace
