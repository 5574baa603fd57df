// Fetches the user is waiting for, by the id the page's script gave each:
// how far each has come, and a way to call one off.
//
// Over a slow mesh a page or file can take minutes. While the browser waits
// for the navigation, the page it is leaving asks for the fetch's stage
// (GET /fetches/<id>) and may cancel it (POST /fetches/<id>/cancel): the link
// is torn down and the navigation answers 204, so the browser stays where it
// was.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace meshlark::browse {

enum class FetchStage { path, link, request, receiving, done };

// "path", "link", "request", "receiving", "done".
std::string_view stage_name(FetchStage stage);

struct FetchProgress {
  FetchStage stage = FetchStage::path;
  double share = 0;        // of the response transfer, 0 to 1, while receiving
  std::uint64_t size = 0;  // the response's size in bytes as the node announced it; 0 while unknown
};

// One fetch's report and cancel switch, shared by the fetching thread, the
// stack's callbacks and the request threads that ask about it.
class TrackedFetch {
 public:
  void set_stage(FetchStage stage);
  // Receiving: `share` of a response of `size` bytes (0 while unknown).
  void set_share(double share, std::uint64_t size);
  FetchProgress progress() const;

  // Calls the canceller (once, outside the lock), now if one is set, else
  // as soon as one is.
  void cancel();
  bool cancelled() const;
  // What cancelling does to the fetch in progress: wake its wait, tear its
  // link down. Replaces an earlier one.
  void set_canceller(std::function<void()> canceller);

 private:
  mutable std::mutex mutex_;
  FetchProgress progress_;           // guarded by mutex_
  bool cancelled_ = false;           // guarded by mutex_
  std::function<void()> canceller_;  // guarded by mutex_
};

class FetchTracker {
 public:
  // At most this many fetches are tracked; the oldest finished ones go first.
  static constexpr std::size_t kMaxTracked = 64;

  // Whether `id` can name a fetch: 1 to 64 of [A-Za-z0-9_-].
  static bool valid_id(std::string_view id);

  // Starts tracking a fetch under `id` (an invalid id tracks nothing).
  std::shared_ptr<TrackedFetch> begin(const std::string& id);
  // Marks it done; it stays readable until pushed out by newer fetches.
  void finish(const std::string& id);
  std::optional<FetchProgress> progress(const std::string& id) const;
  // False when no fetch of that id is tracked.
  bool cancel(const std::string& id);

 private:
  struct Entry {
    std::shared_ptr<TrackedFetch> fetch;
    std::uint64_t order = 0;
    bool finished = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> fetches_;  // guarded by mutex_
  std::uint64_t next_order_ = 0;          // guarded by mutex_
};

}  // namespace meshlark::browse
