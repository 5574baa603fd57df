#include "rns/destination_stamper.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "rns/atomic_file.h"
#include "rns/network_stamp.h"
#include "rns/request_codec.h"

namespace meshlark::rns {

namespace {

constexpr std::size_t STAMP_FILE_MAX = 256;

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace

DestinationStamper::DestinationStamper(std::filesystem::path dir, int value_fp, Ready ready, const Logger& log)
    : dir_(std::move(dir)), value_fp_(value_fp), ready_(std::move(ready)), log_(log), worker_([this] { run(); }) {}

DestinationStamper::~DestinationStamper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cancel_ = true;
  wake_.notify_all();
  worker_.join();
}

std::optional<Bytes> DestinationStamper::stamp_for(const Bytes& destination_hash, const Bytes& material) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = stamps_.find(destination_hash); found != stamps_.end()) return found->second;
    if (queued_.count(destination_hash)) return std::nullopt;
  }
  // Loading reads one small file; done outside the lock.
  std::optional<Bytes> loaded = load(destination_hash, material);
  std::lock_guard lock(mutex_);
  if (loaded) {
    stamps_[destination_hash] = *loaded;
    return loaded;
  }
  if (!queued_.emplace(destination_hash, true).second) return std::nullopt;
  jobs_.push_back({destination_hash, material});
  wake_.notify_all();
  return std::nullopt;
}

std::optional<Bytes> DestinationStamper::load(const Bytes& destination_hash, const Bytes& material) const {
  if (dir_.empty()) return std::nullopt;
  std::ifstream in(dir_ / (to_hex(destination_hash) + ".dstamp"), std::ios::binary);
  if (!in) return std::nullopt;
  Bytes content;
  char c;
  while (content.size() <= STAMP_FILE_MAX && in.get(c)) content.push_back(static_cast<std::uint8_t>(c));
  if (content.size() > STAMP_FILE_MAX) return std::nullopt;
  auto entries = msgpack_map_entries(content);
  if (!entries) return std::nullopt;
  std::optional<std::uint64_t> version;
  std::optional<Bytes> stamp;
  for (const auto& [key, value] : *entries) {
    auto name = msgpack_bytes(key, /*accept_str=*/true);
    if (!name) continue;
    std::string text(name->begin(), name->end());
    if (text == "v") version = msgpack_uint(value);
    if (text == "stamp") stamp = msgpack_bytes(value);
  }
  if (version != 1u || !stamp || stamp->size() != NETWORK_STAMP_SIZE) return std::nullopt;
  if (!detached_stamp_meets(material, *stamp, value_fp_)) return std::nullopt;
  return stamp;
}

void DestinationStamper::store(const Bytes& destination_hash, const Bytes& stamp) const {
  if (dir_.empty()) return;
  Bytes packed;
  MsgpackWriter writer(packed);
  writer.map(4);
  writer.str("v");
  writer.uint(1);
  writer.str("stamp");
  writer.bin(stamp);
  writer.str("value");
  writer.f64(fp_to_value(value_fp_));
  writer.str("generated");
  writer.f64(unix_now());
  try {
    std::filesystem::create_directories(dir_);
    write_file_atomically(dir_ / (to_hex(destination_hash) + ".dstamp"), packed, 0644);
  } catch (const std::exception& error) {
    log_.warning(std::string("Destination stamp kept in memory only: ") + error.what());
  }
}

void DestinationStamper::run() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    log_.info("Making the destination stamp of " + to_hex(job.destination_hash) + " (value " +
              std::to_string(fp_to_value(value_fp_)) + ")");
    const auto started = std::chrono::steady_clock::now();
    StampSearch search;
    search.cancel = &cancel_;
    std::optional<Bytes> stamp = search_detached_stamp(job.material, value_fp_, search);
    if (!stamp) return;  // only a stop cancels
    log_.info("Destination stamp of " + to_hex(job.destination_hash) + " made in " +
              std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) + " s");
    store(job.destination_hash, *stamp);
    {
      std::lock_guard lock(mutex_);
      stamps_[job.destination_hash] = *stamp;
      queued_.erase(job.destination_hash);
    }
    if (ready_) ready_(job.destination_hash);
  }
}

}  // namespace meshlark::rns
