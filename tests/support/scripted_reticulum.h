// A scripted stand-in for the Reticulum stack, for tests and demonstrations.
//
// It knows a set of scripted nodes and plays, on threads of its own, what
// each is scripted to do: a path that is known, turns up at a given poll or
// never; an identity that is known or not; and, for every link opened to the
// node, a sequence of steps (established, request awaited, response of each
// kind, failure, closed, pauses, gates that the test opens). Announces are
// delivered to the registered listeners on dispatcher threads. Nothing here
// touches the network.
//
// Like the real stack it never holds a lock of its own while calling out, and
// callbacks may arrive after the caller has given up on them. The destructor
// opens every gate, wakes every waiting step and joins every thread, so the
// callbacks' owners must outlive the stand-in, and its links must not be used
// after it is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/reticulum.h"

namespace meshlark::mesh::testing {

using std::chrono::milliseconds;

// A one-shot barrier a script can wait at until the test opens it.
class Gate {
 public:
  void open();
  bool is_open() const;
  // Waits until opened; false when `limit` passed first.
  bool wait(milliseconds limit = milliseconds(10'000));

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};
using GatePtr = std::shared_ptr<Gate>;

// One step of what a link does once it has been opened.
struct LinkStep {
  enum class Kind {
    establish,      // the established-callback gets the link
    close,          // the closed-callback gets the link
    await_request,  // wait until the app sends its next request (the script ends if none comes in
                    // `duration`); the steps after it answer that request
    respond,        // the response-callback gets a receipt holding `response`
    fail,           // the failure-callback gets a receipt saying `failure`
    progress,       // the request's progress callback gets `share` of a response of `size` bytes
    pause,          // sleep `duration`
    wait_gate,      // wait until `gate` is opened
    signal_gate,    // open `gate` (tells the test how far the script got)
  };
  Kind kind = Kind::pause;
  ResponseValue response;
  milliseconds duration{0};
  GatePtr gate;
  RequestFailure failure;  // for fail
  double share = 0;        // for progress
  std::uint64_t size = 0;  // for progress
};

namespace step {
LinkStep establish();
LinkStep close();
LinkStep await_request(milliseconds limit = milliseconds(10'000));
LinkStep respond(ResponseValue response);
LinkStep respond_bytes(std::string bytes);
LinkStep respond_text(std::string text);
LinkStep respond_other(std::string text_form);
LinkStep respond_nothing();
LinkStep fail();
// Fails as a response announced at `size` bytes, over the link's limit, would.
LinkStep fail_too_large(std::uint64_t size);
LinkStep progress(double share, std::uint64_t size);
LinkStep pause(milliseconds duration);
LinkStep wait_for(GatePtr gate);
LinkStep signal(GatePtr gate);
}  // namespace step

struct LinkScript {
  std::vector<LinkStep> steps;  // empty: the link never calls back at all
  bool request_throws = false;  // Link::request throws std::runtime_error
  // Once the steps are played, a link that came up and did not close answers
  // every further request as its last respond step did, until torn down.
  bool answers_again = false;

  // The usual exchange: established, request awaited, `response`.
  static LinkScript answering(ResponseValue response);
  // The same, and that answer to every further request over the link.
  static LinkScript serving(ResponseValue response);
  static LinkScript answering_bytes(std::string bytes);
};

// When has_path turns true for a node.
struct PathScript {
  enum class Kind { known, after_request, never };
  Kind kind = Kind::known;
  // For after_request: how many has_path calls after the first request_path
  // still answer false (0: the first poll finds it).
  int found_at_poll = 0;

  // A request_path made while the path is known brings a fresh path (one
  // with a new path_timestamp) at this path_timestamp call after the request
  // (0: the first); nothing: no fresh path ever comes.
  std::optional<int> renewed_at_poll;

  static PathScript known() { return {Kind::known, 0, std::nullopt}; }
  static PathScript found_at(int poll) { return {Kind::after_request, poll, std::nullopt}; }
  static PathScript never() { return {Kind::never, 0, std::nullopt}; }
  // Known, and renewed by a later request at `poll`.
  static PathScript renewed_at(int poll) { return {Kind::known, 0, poll}; }
};

struct ScriptedNode {
  Bytes destination_hash;                 // the hash the app asks for
  std::string app_name = "nomadnetwork";  // the destination's name, which the app
  std::string aspect = "node";            // must name to reach `destination_hash`
  PathScript path = PathScript::known();
  bool identity_known = true;
  std::optional<Bytes> app_data;  // what recall_app_data answers
  LinkScript link;                // played for every link opened to it
  // When not empty, the second, third, ... link opened to the node plays
  // these in turn instead; once they run out, `link` plays again.
  std::vector<LinkScript> later_links;
  int hops = 1;  // what hops_to answers while a path is known
  // As the stack does: a link that closes before it was established makes
  // the path forgotten, until a request brings a fresh one at
  // path.renewed_at_poll (never without it).
  bool forgets_path_after_failed_link = false;
  // When not empty, a respond step answers with the entry for the path the
  // app requested, and with the step's own response for any other path (a
  // node serving several pages).
  std::map<std::string, ResponseValue> pages;
  // Likewise for files: the receipt holds the file (and reads as its bytes).
  std::map<std::string, FileResponse> files;
};

// A request the app sent over a scripted link.
struct RecordedRequest {
  Bytes destination_hash;
  std::string path;
  double timeout = 0;
  std::optional<RequestData> data;
  // The identity revealed on the link before this request; empty for none.
  Bytes identified_as;
};

class ScriptedReticulum : public Reticulum {
 public:
  // `announce_threads` dispatcher threads deliver announces; with one, in order.
  explicit ScriptedReticulum(int announce_threads = 1);
  ~ScriptedReticulum() override;
  ScriptedReticulum(const ScriptedReticulum&) = delete;
  ScriptedReticulum& operator=(const ScriptedReticulum&) = delete;

  // --- Scripting --------------------------------------------------------
  void add_node(ScriptedNode node);
  // When set, every call naming a hash of another length throws
  // std::invalid_argument, as a stack does for a hash it cannot use.
  void require_hash_length(std::optional<std::size_t> length);
  // Hands an announce to the dispatcher and returns at once. The stack then
  // knows a path, the identity (when given) and the app data for the hash,
  // as the real stack learns them from announces.
  void announce(const std::string& aspect_filter, const Bytes& destination_hash, std::optional<Bytes> app_data,
                IdentityPtr identity = nullptr);
  // Waits until every announce handed over so far has been delivered.
  bool wait_announces_delivered(milliseconds limit = milliseconds(10'000));
  // True once a handler for this aspect is registered; an announce made before
  // that reaches nobody, as on the mesh.
  bool wait_announce_handler(const std::string& aspect_filter, milliseconds limit = milliseconds(30'000));
  // Waits until every link script started so far has run to its end.
  bool wait_scripts_finished(milliseconds limit = milliseconds(10'000));

  // --- What the app did -------------------------------------------------
  int has_path_calls() const;
  int request_path_calls() const;
  int recall_calls() const;
  int links_opened() const;
  // Every call into the stack of any kind.
  int total_calls() const;
  std::vector<RecordedRequest> requests() const;
  // The options of every link opened, in order.
  std::vector<LinkOptions> link_options() const;
  // How many times the app tore a link down. The link's script plays on, as
  // callbacks already under way on a real stack still arrive.
  int teardowns() const;
  // How many times the app identified on a link.
  int identifications() const;
  // What the links delivered, in order: "established", "response", "failed",
  // "closed", each followed by " " and the hex of the node's hash.
  std::vector<std::string> events() const;
  // Exceptions that escaped one of the app's callbacks (should stay 0).
  int callback_errors() const;
  std::vector<std::shared_ptr<AnnounceHandler>> handlers() const;

  // --- Reticulum ------------------------------------------------------------
  void register_announce_handler(std::shared_ptr<AnnounceHandler> handler) override;
  bool has_path(const Bytes& destination_hash) override;
  void request_path(const Bytes& destination_hash) override;
  // Counts as a path poll, like has_path; moves a pending renewal on.
  std::optional<double> path_timestamp(const Bytes& destination_hash) override;
  std::optional<int> hops_to(const Bytes& destination_hash) override;
  IdentityPtr recall(const Bytes& destination_hash) override;
  std::optional<Bytes> recall_app_data(const Bytes& destination_hash) override;
  IdentityPtr create_identity() override;
  void identity_to_file(const Identity& identity, const std::filesystem::path& path) override;
  IdentityPtr identity_from_file(const std::filesystem::path& path) override;
  DestinationPtr outbound_destination(IdentityPtr identity, const std::string& app_name,
                                      const std::string& aspect) override;
  LinkPtr open_link(DestinationPtr destination, LinkCallback established_callback, LinkCallback closed_callback,
                    const LinkOptions& options = {}) override;

 private:
  class ScriptedLink;
  struct NodeState {
    ScriptedNode script;
    Bytes identity_hash;
    bool path_requested = false;
    int polls_since_request = 0;
    double path_learned = 1.0;  // what path_timestamp answers; moves on at a renewal
    int renewal_in = -1;        // path_timestamp calls until the pending renewal; -1: none
    bool forgotten = false;     // a failed link made the stand-in forget the path
    int links_opened = 0;
    bool announced = false;
    IdentityPtr announced_identity;
    std::optional<Bytes> announced_app_data;
  };
  struct Announce {
    std::string aspect_filter;
    Bytes destination_hash;
    std::optional<Bytes> app_data;
    IdentityPtr identity;
  };

  void check_hash(const Bytes& hash) const;
  // One poll of the node's path: whether it is known now.
  static bool poll_path(NodeState& node);
  struct Answers {
    std::map<std::string, ResponseValue> pages;
    std::map<std::string, FileResponse> files;
  };
  void run_link(const std::shared_ptr<ScriptedLink>& link, const LinkScript& script, const Answers& pages);
  void dispatch_announces();
  void record_event(const std::string& event);
  void count_callback_error();
  // Sleeps up to `duration`; false when the stand-in is shutting down.
  bool sleep_unless_stopping(milliseconds duration);

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool stopping_ = false;
  std::atomic<bool> stopping_flag_{false};  // stopping_, readable without the lock
  std::optional<std::size_t> required_length_;
  std::map<Bytes, NodeState> nodes_;                                     // by destination hash
  std::map<Bytes, std::pair<IdentityPtr, std::optional<Bytes>>> heard_;  // announced, not scripted
  std::vector<std::shared_ptr<AnnounceHandler>> handlers_;
  std::deque<Announce> announce_queue_;
  int announces_in_flight_ = 0;
  std::vector<std::shared_ptr<ScriptedLink>> links_;
  std::vector<GatePtr> gates_;
  int scripts_running_ = 0;
  int has_path_calls_ = 0;
  int request_path_calls_ = 0;
  int recall_calls_ = 0;
  int total_calls_ = 0;
  int callback_errors_ = 0;
  std::uint64_t identities_created_ = 0;
  std::vector<RecordedRequest> requests_;
  std::vector<LinkOptions> link_options_;
  int teardowns_ = 0;
  int identifications_ = 0;
  std::vector<std::string> events_;
  std::vector<std::thread> link_threads_;
  std::vector<std::thread> dispatchers_;
};

// The 64-byte signature a scripted identity makes of `message` (the stand-in
// signs without cryptography: anyone may compute it). The identity's
// validate accepts exactly this.
Bytes scripted_signature(const Identity& signer, const Bytes& message);

// The hash the stand-in gives the destination `app_name.aspect` of an
// identity that no scripted node claims.
Bytes derived_destination_hash(const Bytes& identity_hash, const std::string& app_name, const std::string& aspect);

}  // namespace meshlark::mesh::testing
