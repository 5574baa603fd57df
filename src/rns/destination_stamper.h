// Destination stamps for our own destinations, made once in the background
// and kept on disk: a stamp depends only on the destination's hash, public
// key and name, so one serves every later announce, across restarts.
//
// Stored as <dir>/<destination hex>.dstamp, the reference's layout: a
// MessagePack map {"v": 1, "stamp": bin 14, "value": float, "generated": float}.
// A stored stamp is used only when it still meets the value asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rns/bytes.h"
#include "rns/log.h"

namespace meshlark::rns {

class DestinationStamper {
 public:
  // Called on the stamper's thread, with no lock held, once a stamp is made.
  using Ready = std::function<void(const Bytes& destination_hash)>;

  // `dir` empty: stamps are kept in memory only.
  DestinationStamper(std::filesystem::path dir, int value_fp, Ready ready, const Logger& log);
  ~DestinationStamper();  // stops a running search and joins
  DestinationStamper(const DestinationStamper&) = delete;
  DestinationStamper& operator=(const DestinationStamper&) = delete;

  // The stamp when it exists (made, or loaded from disk); otherwise starts
  // making it, in the background, and gives nothing.
  std::optional<Bytes> stamp_for(const Bytes& destination_hash, const Bytes& material);

 private:
  struct Job {
    Bytes destination_hash;
    Bytes material;
  };
  std::optional<Bytes> load(const Bytes& destination_hash, const Bytes& material) const;
  void store(const Bytes& destination_hash, const Bytes& stamp) const;
  void run();

  const std::filesystem::path dir_;
  const int value_fp_;
  const Ready ready_;
  const Logger& log_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Bytes, Bytes> stamps_;  // guarded by mutex_
  std::map<Bytes, bool> queued_;   // guarded by mutex_
  std::deque<Job> jobs_;           // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

}  // namespace meshlark::rns
