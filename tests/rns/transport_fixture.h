// A transport wired to a recording interface, with callbacks run inline, and
// helpers that make announces the way a remote destination would.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rns/announce.h"
#include "rns/interfaces/interface.h"
#include "rns/log.h"
#include "rns/transport.h"

namespace meshlark::rns::testing {

class RecordingInterface : public Interface {
 public:
  bool send(ByteView raw) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(raw.begin(), raw.end());
    return up;
  }
  std::string name() const override { return "recording"; }
  std::vector<Packet> packets() {
    std::lock_guard lock(mutex);
    std::vector<Packet> out;
    for (const Bytes& raw : sent) out.push_back(*unpack_packet(raw).packet);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    sent.clear();
  }
  std::mutex mutex;
  std::vector<Bytes> sent;
  bool up = true;
};

struct HeardAnnounce {
  Bytes destination;
  Bytes identity_hash;
  std::optional<Bytes> app_data;
};

class RecordingHandler : public AnnounceHandler {
 public:
  explicit RecordingHandler(std::string filter) : filter_(std::move(filter)) {}
  std::string aspect_filter() const override { return filter_; }
  void received_announce(const Bytes& destination, IdentityRef identity,
                         const std::optional<Bytes>& app_data) override {
    heard.push_back({destination, identity ? identity->hash() : Bytes{}, app_data});
  }
  std::vector<HeardAnnounce> heard;

 private:
  std::string filter_;
};

// A remote destination that announces itself.
struct Remote {
  explicit Remote(const std::string& app = "nomadnetwork", const std::string& aspect = "node");
  // A raw announce as rnsd relays it: HEADER_2 with its transport id.
  Bytes announce(std::uint64_t emitted, std::optional<Bytes> app_data = std::nullopt, std::uint8_t hops = 1,
                 bool path_response = false, std::optional<Bytes> ratchet = std::nullopt) const;
  IdentityRef identity;
  Destination destination;
};

constexpr double T0 = 1'700'000'000.0;
extern const Bytes RNSD_TRANSPORT_ID;

class TransportTest {
 public:
  TransportTest();
  Logger log{[](LogLevel, const std::string&) {}, LogLevel::debug};
  RecordingInterface iface;
  std::unique_ptr<Transport> transport;
  std::vector<AnnounceEvent> events;
};

}  // namespace meshlark::rns::testing
