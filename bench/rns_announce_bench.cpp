// Announce ingestion: how many announces per second our stack takes from
// frames on the shared-instance socket through deframing, parsing,
// de-duplication and signature validation to the handler call, against
//  - the raw Ed25519 verification rate (OpenSSL's and libsodium's; the stack
//    verifies with libsodium, the faster here), the physical limit of this work, and
//  - the reference stack ingesting the same announces over the same kind of
//    socket in the same run (needs the interop venv; set
//    MESHLARK_REFERENCE_PYTHON to its python, default /work/main/.venv-test/bin/python).
//
// Each announce is distinct (its own identity), relayed as rnsd relays them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "rns/announce.h"
#include "rns/hash.h"
#include "rns/hdlc.h"
#include "rns/reticulum_stack.h"
#include "rns/transport.h"

namespace rns = meshlark::rns;
using rns::Bytes;

namespace {

constexpr int ANNOUNCES = 2000;
const char* const ASPECT = "nomadnetwork.node";

struct Corpus {
  std::vector<Bytes> packets;
  Bytes stream;  // every packet as an HDLC frame, back to back
  Bytes public_key, signature, signed_data;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    auto now = static_cast<std::uint64_t>(rns::ReticulumStack::now());
    for (int i = 0; i < ANNOUNCES; ++i) {
      rns::Destination destination(rns::Identity::create(), rns::Direction::in, rns::DestinationType::single,
                                   "nomadnetwork", {"node"});
      rns::AnnounceOptions options;
      options.app_data = rns::to_bytes("Bench Node " + std::to_string(i));
      options.emission_time = now;
      rns::Packet packet = rns::build_announce(destination, options);
      packet.header_type = rns::HeaderType::header_2;
      packet.transport_type = rns::TransportType::transport;
      packet.transport_id = Bytes(16, 0xEE);
      packet.hops = 1;
      Bytes raw = packet.pack();
      Bytes framed = rns::hdlc::frame(raw);
      out.stream.insert(out.stream.end(), framed.begin(), framed.end());
      if (i == 0) {
        rns::ParsedAnnounce parsed = rns::parse_announce(packet);
        out.public_key = Bytes(parsed.announce.public_key.begin() + 32, parsed.announce.public_key.end());
        out.signature = parsed.announce.signature;
        out.signed_data = parsed.announce.signed_data();
      }
      out.packets.push_back(std::move(raw));
    }
    return out;
  }();
  return c;
}

class Counter : public meshlark::rns::AnnounceHandler {
 public:
  std::string aspect_filter() const override { return ASPECT; }
  void received_announce(const Bytes&, meshlark::rns::IdentityRef, const std::optional<Bytes>&) override {
    if (++count == target) {
      std::lock_guard lock(mutex);
      done.notify_all();
    }
  }
  bool wait(double seconds) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count >= target; });
  }
  std::atomic<int> count{0};
  int target = ANNOUNCES;
  std::mutex mutex;
  std::condition_variable done;
};

// ---------------------------------------------------------------- raw verification

// What the stack pays per signature: the key from the announced bytes, then the check.
void BM_Ed25519Verify_Ours(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto key = rns::crypto::Ed25519PublicKey::from_bytes(c.public_key);
    benchmark::DoNotOptimize(key->verify(c.signature, c.signed_data));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify_Ours);

// OpenSSL 3 through EVP, with the key built once.
void BM_Ed25519Verify_OpenSSL(benchmark::State& state) {
  const Corpus& c = corpus();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, c.public_key.data(), c.public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr);
    benchmark::DoNotOptimize(
        EVP_DigestVerify(ctx, c.signature.data(), c.signature.size(), c.signed_data.data(), c.signed_data.size()));
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify_OpenSSL);

void BM_Ed25519Verify_Libsodium(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium unusable");
    return;
  }
  const Corpus& c = corpus();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(c.signature.data(), c.signed_data.data(), c.signed_data.size(),
                                                         c.public_key.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify_Libsodium);

// ---------------------------------------------------------------- our stack, one thread

// Deframing, unpacking, de-duplication, validation, path table and handler
// call, all on the calling thread (callbacks run inline).
void BM_AnnounceIngest_Ours_OneThread(benchmark::State& state) {
  const Corpus& c = corpus();
  rns::Logger quiet([](rns::LogLevel, const std::string&) {}, rns::LogLevel::error);
  for (auto _ : state) {
    state.PauseTiming();
    auto handler = std::make_shared<Counter>();
    rns::Transport transport(quiet, [](rns::Transport::Task task) { task(); });
    transport.register_announce_handler(handler);
    rns::hdlc::Deframer deframer(rns::HEADER_MINSIZE + 1, rns::LOCAL_HW_MTU);
    double now = rns::ReticulumStack::now();
    state.ResumeTiming();
    for (std::size_t offset = 0; offset < c.stream.size(); offset += 4096) {
      std::size_t length = std::min<std::size_t>(4096, c.stream.size() - offset);
      deframer.feed(rns::ByteView(c.stream.data() + offset, length),
                    [&](rns::ByteView frame) { transport.inbound(frame, now); });
    }
    if (handler->count != ANNOUNCES) state.SkipWithError("not every announce reached the handler");
  }
  state.SetItemsProcessed(state.iterations() * ANNOUNCES);
}
BENCHMARK(BM_AnnounceIngest_Ours_OneThread)->Unit(benchmark::kMillisecond);

// The same stream again: every announce is a duplicate and costs no signature check.
void BM_AnnounceIngest_Ours_Duplicates(benchmark::State& state) {
  const Corpus& c = corpus();
  rns::Logger quiet([](rns::LogLevel, const std::string&) {}, rns::LogLevel::error);
  auto handler = std::make_shared<Counter>();
  rns::Transport transport(quiet, [](rns::Transport::Task task) { task(); });
  transport.register_announce_handler(handler);
  double now = rns::ReticulumStack::now();
  for (const Bytes& raw : c.packets) transport.inbound(raw, now);
  for (auto _ : state) {
    for (const Bytes& raw : c.packets) transport.inbound(raw, now);
  }
  if (handler->count != ANNOUNCES) state.SkipWithError("duplicates reached the handler");
  state.SetItemsProcessed(state.iterations() * ANNOUNCES);
}
BENCHMARK(BM_AnnounceIngest_Ours_Duplicates)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- over a real socket

// Listens where a shared instance with a private name would, and writes the
// corpus stream to the client that attaches.
class StandIn {
 public:
  StandIn() : name_("meshlark-bench-" + rns::to_hex(rns::random_hash()).substr(0, 12)) {
    dir_ = std::filesystem::temp_directory_path() / name_;
    std::filesystem::create_directories(dir_);
    // The reference drops announces beyond an inbound queue of 128 in a
    // burst; a deeper queue lets it process the whole stream so that its
    // rate can be measured. Our stack ignores the key (it never drops them).
    std::ofstream(dir_ / "config") << "[reticulum]\n  share_instance = Yes\n  instance_name = " << name_
                                   << "\n  qlen_in_announce = 8192\n\n[logging]\n  loglevel = 1\n\n[interfaces]\n";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = "rns/" + name_;
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size()));
    ::listen(listener_, 2);
  }
  ~StandIn() {
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& dir() const { return dir_; }
  bool accept(int timeout_ms) {
    pollfd fd{listener_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return false;
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  void write_all(const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(client_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string name_;
  std::filesystem::path dir_;
  int listener_ = -1;
  int client_ = -1;
};

double elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds used by every thread of this process.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// On a shared, loaded machine wall time mostly measures waiting for a core;
// the rate per CPU second of the ingesting process is the comparable figure.
void report_cpu_rate(benchmark::State& state, double cpu_seconds) {
  state.counters["per_cpu_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * ANNOUNCES / cpu_seconds);
}

// Our full stack: socket thread, transport, callback thread, handler.
void BM_AnnounceIngest_Ours_Socket(benchmark::State& state) {
  const Corpus& c = corpus();
  double cpu = 0;
  for (auto _ : state) {
    StandIn instance;
    rns::StartOptions options;
    options.config_dir = instance.dir();
    options.log_sink = [](rns::LogLevel, const std::string&) {};
    auto stack = rns::ReticulumStack::start(options);
    auto handler = std::make_shared<Counter>();
    stack->register_announce_handler(handler);
    if (!instance.accept(10000)) {
      state.SkipWithError("our stack did not attach");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    double cpu_start = process_cpu_seconds();
    instance.write_all(c.stream);
    if (!handler->wait(120)) {
      state.SkipWithError("not every announce reached the handler");
      return;
    }
    cpu += process_cpu_seconds() - cpu_start;
    state.SetIterationTime(elapsed_since(start));
  }
  state.SetItemsProcessed(state.iterations() * ANNOUNCES);
  report_cpu_rate(state, cpu);
}
BENCHMARK(BM_AnnounceIngest_Ours_Socket)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The reference client (rns 1.5.7 in the interop venv) on the same stream.
void BM_AnnounceIngest_Reference_Socket(benchmark::State& state) {
  const char* configured = std::getenv("MESHLARK_REFERENCE_PYTHON");
  std::filesystem::path python = configured ? configured : "/work/main/.venv-test/bin/python";
  std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "interop" / "reference_ingest.py";
  if (!std::filesystem::exists(python) || !std::filesystem::exists(script)) {
    state.SkipWithError("reference venv or tests/interop/reference_ingest.py not found");
    return;
  }
  const Corpus& c = corpus();
  double cpu = 0;
  for (auto _ : state) {
    StandIn instance;
    std::string command = python.string() + " " + script.string() + " --config " + instance.dir().string() +
                          " --expect " + std::to_string(ANNOUNCES);
    FILE* child = ::popen(command.c_str(), "r");
    char line[256] = {};
    if (!child || !std::fgets(line, sizeof line, child) || std::string(line).rfind("ready", 0) != 0 ||
        !instance.accept(30000)) {
      if (child) ::pclose(child);
      state.SkipWithError("the reference client did not attach");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    instance.write_all(c.stream);
    std::string expected = "done " + std::to_string(ANNOUNCES) + " ";
    bool done = std::fgets(line, sizeof line, child) && std::string(line).rfind(expected, 0) == 0;
    double seconds = elapsed_since(start);
    ::pclose(child);
    if (!done) {
      state.SkipWithError(("the reference handler did not see every announce: " + std::string(line)).c_str());
      return;
    }
    cpu += std::stod(std::string(line).substr(expected.size()));
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * ANNOUNCES);
  report_cpu_rate(state, cpu);
}
BENCHMARK(BM_AnnounceIngest_Reference_Socket)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
