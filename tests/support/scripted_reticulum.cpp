/*
 * Plays scripted nodes to an app through the Reticulum interface, without a network. Calls on the
 * stack are answered from per-node state, while each opened link runs its steps on a thread of its
 * own. open_link picks the script and starts run_link, which takes the steps in order and fetches
 * callbacks from the link, where send_request queued them. Announces go from announce through a
 * queue to the dispatcher threads. Node state and recordings share the owner's mutex, a link's
 * callbacks and requests have the link's own, and the two are not held together.
 */
#include "support/scripted_reticulum.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "base/hex.h"

namespace meshlark::mesh::testing {
namespace {

// Upper limit for a wait_gate step, so a gate that nobody opens ends the script after a minute
// instead of holding its thread forever.
constexpr milliseconds kGateLimit{60'000};
// Both the size create_identity generates and the exact size the file functions accept; changing
// it makes key files already written unreadable.
constexpr std::size_t kKeyFileSize = 64;

// 16 bytes from two FNV-1a passes: stable, not cryptographic.
Bytes digest16(const std::string& text) {
  Bytes out;
  for (std::uint64_t seed : {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL}) {
    std::uint64_t h = seed;
    for (unsigned char c : text) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    // Appends the lowest byte first by shifting, so the result does not depend on the machine's
    // byte order. Two seeds times 8 bytes give the 16.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  }
  return out;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class ScriptedIdentity : public Identity {
 public:
  // Without a private key the identity can still be compared and can validate, but
  // identity_to_file refuses it.
  explicit ScriptedIdentity(Bytes hash, Bytes private_key = {})
      : hash_(std::move(hash)), private_key_(std::move(private_key)) {}
  Bytes hash() const override { return hash_; }
  bool validate(const Bytes& signature, const Bytes& message) const override {
    // Recomputes the signature from this identity's hash alone, so an identity that recall built
    // without a key validates the same messages as the one holding the key.
    return signature == scripted_signature(*this, message);
  }
  const Bytes& private_key() const { return private_key_; }

 private:
  Bytes hash_;
  Bytes private_key_;  // empty for an identity known only by its public half
};

class ScriptedDestination : public Destination {
 public:
  explicit ScriptedDestination(Bytes hash) : hash_(std::move(hash)) {}
  Bytes hash() const override { return hash_; }

 private:
  Bytes hash_;
};

class ScriptedReceipt : public RequestReceipt {
 public:
  // A receipt carries either an answer or a failure; the defaults let the respond steps leave out
  // the failure and the fail steps leave out the file.
  explicit ScriptedReceipt(ResponseValue response, std::optional<FileResponse> file = std::nullopt,
                           RequestFailure failure = {})
      : response_(std::move(response)), file_(std::move(file)), failure_(failure) {}
  ResponseValue response() const override { return response_; }
  std::optional<FileResponse> file() const override { return file_; }
  RequestFailure failure() const override { return failure_; }

 private:
  ResponseValue response_;
  std::optional<FileResponse> file_;
  RequestFailure failure_;
};

// Derives the identity hash by flipping fixed bits of each byte, for example 0x01 becomes 0xa4.
// The mapping is reversible, so different destinations get different identities, and
// outbound_destination can recompute it to recognise an announced one.
Bytes identity_hash_of_node(const Bytes& destination_hash) {
  Bytes out = destination_hash;
  for (auto& byte : out) byte ^= 0xa5;
  return out;
}

// The hash depends on the key bytes only, so an identity written to a file and read back has the
// same hash. It is computed before the key is moved away.
IdentityPtr identity_from_key(Bytes key) {
  Bytes hash = digest16("identity:" + as_text(key));
  return std::make_shared<ScriptedIdentity>(std::move(hash), std::move(key));
}

}  // namespace

Bytes scripted_signature(const Identity& signer, const Bytes& message) {
  // Mixing in the signer's hash ties the signature to one identity as well as to the message.
  const Bytes half = digest16("signature:" + as_text(signer.hash()) + ":" + as_text(message));
  Bytes signature;
  // Four copies of the 16-byte digest make up the 64 bytes.
  for (int i = 0; i < 4; ++i) signature.insert(signature.end(), half.begin(), half.end());
  return signature;
}

Bytes derived_destination_hash(const Bytes& identity_hash, const std::string& app_name, const std::string& aspect) {
  return digest16(as_text(identity_hash) + "/" + app_name + "." + aspect);
}

// ---------------------------------------------------------------- Gate

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  // The flag was set under the mutex, so a waiter either sees it before sleeping or is woken here.
  // Nothing resets it, and later waits return at once.
  opened_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool Gate::wait(milliseconds limit) {
  std::unique_lock lock(mutex_);
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

// ---------------------------------------------------------------- steps

namespace step {
namespace {
// Leaves the fields the kind does not use at their defaults; the helpers below fill in the ones
// run_link reads for that kind.
LinkStep of_kind(LinkStep::Kind kind) {
  LinkStep step;
  step.kind = kind;
  return step;
}
}  // namespace

LinkStep establish() { return of_kind(LinkStep::Kind::establish); }
LinkStep close() { return of_kind(LinkStep::Kind::close); }
// The limit travels in the same duration field that pause uses. When it runs out, run_link drops
// the remaining steps.
LinkStep await_request(milliseconds limit) {
  LinkStep step = of_kind(LinkStep::Kind::await_request);
  step.duration = limit;
  return step;
}
LinkStep respond(ResponseValue response) {
  LinkStep step = of_kind(LinkStep::Kind::respond);
  step.response = std::move(response);
  return step;
}
LinkStep respond_bytes(std::string bytes) { return respond({ResponseValue::Kind::bytes, std::move(bytes)}); }
LinkStep respond_text(std::string text) { return respond({ResponseValue::Kind::text, std::move(text)}); }
LinkStep respond_other(std::string text_form) { return respond({ResponseValue::Kind::other, std::move(text_form)}); }
LinkStep respond_nothing() { return respond({ResponseValue::Kind::nothing, {}}); }
LinkStep fail() { return of_kind(LinkStep::Kind::fail); }
LinkStep fail_too_large(std::uint64_t size) {
  LinkStep step = of_kind(LinkStep::Kind::fail);
  step.failure = RequestFailure{RequestFailure::Kind::too_large, size};
  return step;
}
LinkStep progress(double share, std::uint64_t size) {
  LinkStep step = of_kind(LinkStep::Kind::progress);
  step.share = share;
  step.size = size;
  return step;
}
LinkStep pause(milliseconds duration) {
  LinkStep step = of_kind(LinkStep::Kind::pause);
  step.duration = duration;
  return step;
}
// The gate is shared with the test, which opens it from its own thread. It must not be null, since
// run_link dereferences it unchecked; the same holds for signal.
LinkStep wait_for(GatePtr gate) {
  LinkStep step = of_kind(LinkStep::Kind::wait_gate);
  step.gate = std::move(gate);
  return step;
}
LinkStep signal(GatePtr gate) {
  LinkStep step = of_kind(LinkStep::Kind::signal_gate);
  step.gate = std::move(gate);
  return step;
}
}  // namespace step

// The await step comes before the response so that the answer goes to the callbacks of a request
// that has actually been sent.
LinkScript LinkScript::answering(ResponseValue response) {
  return LinkScript{{step::establish(), step::await_request(), step::respond(std::move(response))}, false};
}

LinkScript LinkScript::serving(ResponseValue response) {
  LinkScript script = answering(std::move(response));
  script.answers_again = true;
  return script;
}

LinkScript LinkScript::answering_bytes(std::string bytes) {
  return answering({ResponseValue::Kind::bytes, std::move(bytes)});
}

// ---------------------------------------------------------------- link

class ScriptedReticulum::ScriptedLink : public Link, public std::enable_shared_from_this<ScriptedLink> {
 public:
  ScriptedLink(ScriptedReticulum& owner, Bytes destination_hash, bool request_throws, LinkCallback established,
               LinkCallback closed)
      : owner_(owner),
        destination_hash_(std::move(destination_hash)),
        request_throws_(request_throws),
        established_(std::move(established)),
        closed_(std::move(closed)) {}

  const Bytes& destination_hash() const { return destination_hash_; }

  // run_link fetches the callback when it reaches the step, so a replacement set before then still
  // takes effect.
  void set_link_established_callback(LinkCallback callback) override {
    std::lock_guard lock(mutex_);
    established_ = std::move(callback);
  }
  void set_link_closed_callback(LinkCallback callback) override {
    std::lock_guard lock(mutex_);
    closed_ = std::move(callback);
  }

  void send_request(const std::string& path, RequestOptions options, ReceiptCallback response_callback,
                    ReceiptCallback failed_callback) override {
    // Thrown before anything is recorded, so a refused request shows up neither in requests() nor
    // in total_calls().
    if (request_throws_) throw std::runtime_error("link cannot carry a request");
    {
      // The owner's lock is released before the link's is taken; keeping the two apart rules out a
      // deadlock through lock order. identified_as_ is read here under the lock that guards it.
      std::lock_guard owner_lock(owner_.mutex_);
      owner_.requests_.push_back({destination_hash_, path, options.timeout, std::move(options.data), identified_as_});
      owner_.total_calls_ += 1;
    }
    {
      std::lock_guard lock(mutex_);
      // Each request keeps its own callbacks, so a later request on the link does not redirect the
      // answer to an earlier one.
      sent_.push_back({path, std::move(response_callback), std::move(failed_callback), std::move(options.progress)});
    }
    request_arrived_.notify_all();
  }

  void teardown() override {
    {
      std::lock_guard owner_lock(owner_.mutex_);
      owner_.teardowns_ += 1;
    }
    {
      std::lock_guard lock(mutex_);
      torn_down_ = true;
    }
    // Wakes a script waiting for a request, which then gives up. Steps that do not wait for a
    // request still play, and the closed callback is not called from here.
    request_arrived_.notify_all();
  }

  bool identify(const IdentityPtr& identity) override {
    if (!identity) return false;
    std::lock_guard owner_lock(owner_.mutex_);
    // Only requests sent afterwards carry the identity: for a request, an identify and a second
    // request, the first record has an empty identified_as and the second has the hash.
    owner_.identifications_ += 1;
    identified_as_ = identity->hash();
    return true;
  }

  // Waits for the app's next request (the one after those awaited before),
  // which the following steps answer; false when none came within `limit`
  // or the stand-in is shutting down.
  bool wait_for_request(milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    // awaited_ counts the requests already taken, so ones sent early are not lost: with two queued
    // and awaited_ at 0, this call takes the first and the next call the second. The queue is
    // checked before the stop conditions, so a request already there is taken even after a
    // teardown.
    while (sent_.size() <= awaited_) {
      if (torn_down_ || owner_.stopping_flag_.load() || std::chrono::steady_clock::now() >= deadline) return false;
      // Waits in short slices because the destructor notifies the owner's changed_ and not this
      // condition; the loop notices stopping_flag_ at the next slice.
      request_arrived_.wait_for(lock, milliseconds(5));
    }
    awaited_ += 1;
    return true;
  }

  // Returns a copy, so run_link calls it with no lock held and the callback may itself send a
  // request, identify or tear the link down.
  LinkCallback established() {
    std::lock_guard lock(mutex_);
    return established_;
  }
  LinkCallback closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  ReceiptCallback response_callback() {
    std::lock_guard lock(mutex_);
    const Sent* sent = current_locked();
    // The pointer from current_locked is used only under the lock, because another send_request
    // can make the vector move its elements. With no request sent, the result is an empty
    // callback, which run_link skips.
    return sent ? sent->response : ReceiptCallback{};
  }
  ReceiptCallback failed_callback() {
    std::lock_guard lock(mutex_);
    const Sent* sent = current_locked();
    return sent ? sent->failed : ReceiptCallback{};
  }
  ProgressCallback progress_callback() {
    std::lock_guard lock(mutex_);
    const Sent* sent = current_locked();
    return sent ? sent->progress : ProgressCallback{};
  }
  std::string requested_path() {
    std::lock_guard lock(mutex_);
    const Sent* sent = current_locked();
    return sent ? sent->path : std::string();
  }

 private:
  ScriptedReticulum& owner_;
  const Bytes destination_hash_;
  const bool request_throws_;
  struct Sent {
    std::string path;
    ReceiptCallback response;
    ReceiptCallback failed;
    ProgressCallback progress;
  };
  // The request the script answers: the last one awaited, or the last one
  // sent when the script awaits none.
  const Sent* current_locked() const {
    if (sent_.empty()) return nullptr;
    // awaited_ is a count, so the request taken last sits one below it: after two awaits this is
    // sent_[1], even if a third has arrived.
    return awaited_ > 0 ? &sent_[awaited_ - 1] : &sent_.back();
  }

  std::mutex mutex_;  // guards the callbacks, sent_ and awaited_
  std::condition_variable request_arrived_;
  LinkCallback established_;
  LinkCallback closed_;
  std::vector<Sent> sent_;   // every request, in order
  std::size_t awaited_ = 0;  // how many of them the script has awaited
  bool torn_down_ = false;   // the app tore the link down: no request is awaited any more
  Bytes identified_as_;      // guarded by the owner's mutex
};

// ---------------------------------------------------------------- stand-in

ScriptedReticulum::ScriptedReticulum(int announce_threads) {
  // Zero or a negative count still gives one dispatcher, without which no announce would be
  // delivered.
  for (int i = 0; i < std::max(1, announce_threads); ++i) {
    dispatchers_.emplace_back([this] { dispatch_announces(); });
  }
}

// The flag is set and the gates are copied under one lock, and a wait_gate step registers its gate
// under that same lock. A gate is therefore either in the copy and opened here, or its step sees
// stopping_ and does not wait. The joins come after the lock is released, since the threads need
// it to finish.
ScriptedReticulum::~ScriptedReticulum() {
  std::vector<GatePtr> gates;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopping_flag_.store(true);
    gates = gates_;
  }
  changed_.notify_all();
  for (auto& gate : gates) gate->open();
  for (auto& thread : dispatchers_) thread.join();
  // Link threads are only added under the lock while not stopping, so this
  // list is complete.
  for (auto& thread : link_threads_) thread.join();
}

void ScriptedReticulum::add_node(ScriptedNode node) {
  std::lock_guard lock(mutex_);
  // Copied before the node is moved into the state. Adding a node under a hash already present
  // replaces it with fresh state: link count, polls and path age start over.
  Bytes key = node.destination_hash;
  NodeState state;
  state.identity_hash = identity_hash_of_node(key);
  state.script = std::move(node);
  nodes_[key] = std::move(state);
}

void ScriptedReticulum::require_hash_length(std::optional<std::size_t> length) {
  std::lock_guard lock(mutex_);
  required_length_ = length;
}

// Reads required_length_, so the caller must hold mutex_. Callers count the call first, which
// means a rejected hash still appears in the counters.
void ScriptedReticulum::check_hash(const Bytes& hash) const {
  if (required_length_ && hash.size() != *required_length_) {
    throw std::invalid_argument("destination hash must be " + std::to_string(*required_length_) + " bytes, got " +
                                std::to_string(hash.size()));
  }
}

void ScriptedReticulum::announce(const std::string& aspect_filter, const Bytes& destination_hash,
                                 std::optional<Bytes> app_data, IdentityPtr identity) {
  // Made with the hash a scripted node at this destination would have, which lets
  // outbound_destination lead back to the announced hash.
  if (!identity) identity = std::make_shared<ScriptedIdentity>(identity_hash_of_node(destination_hash));
  {
    std::lock_guard lock(mutex_);
    // A later announce for the same hash replaces the earlier entry. The app data is copied here
    // because the queue entry takes the original.
    heard_[destination_hash] = {identity, app_data};
    announce_queue_.push_back({aspect_filter, destination_hash, std::move(app_data), std::move(identity)});
  }
  changed_.notify_all();
}

void ScriptedReticulum::dispatch_announces() {
  for (;;) {
    Announce next;
    std::vector<std::shared_ptr<AnnounceHandler>> handlers;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !announce_queue_.empty(); });
      // Stopping wins over a filled queue, so announces still waiting at destruction are dropped.
      if (stopping_) return;
      next = std::move(announce_queue_.front());
      announce_queue_.pop_front();
      // Counted under the same lock as the removal; otherwise wait_announces_delivered could find
      // the queue empty while this announce is still being delivered.
      announces_in_flight_ += 1;
      // The handlers are copied when the announce is taken from the queue, so they run without the
      // lock, and one registered after that moment does not get this announce.
      handlers = handlers_;
    }
    for (auto& handler : handlers) {
      try {
        if (handler->aspect_filter() == next.aspect_filter) {
          handler->received_announce(next.destination_hash, next.identity, next.app_data);
        }
      } catch (...) {
        // Caught per handler, so one that throws neither ends the thread nor keeps the announce
        // from the others.
        count_callback_error();
      }
    }
    {
      std::lock_guard lock(mutex_);
      announces_in_flight_ -= 1;
    }
    changed_.notify_all();
  }
}

bool ScriptedReticulum::wait_announces_delivered(milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return announce_queue_.empty() && announces_in_flight_ == 0; });
}

bool ScriptedReticulum::wait_scripts_finished(milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return scripts_running_ == 0; });
}

int ScriptedReticulum::has_path_calls() const {
  std::lock_guard lock(mutex_);
  return has_path_calls_;
}
int ScriptedReticulum::request_path_calls() const {
  std::lock_guard lock(mutex_);
  return request_path_calls_;
}
int ScriptedReticulum::recall_calls() const {
  std::lock_guard lock(mutex_);
  return recall_calls_;
}
int ScriptedReticulum::links_opened() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(links_.size());
}
int ScriptedReticulum::total_calls() const {
  std::lock_guard lock(mutex_);
  return total_calls_;
}
std::vector<RecordedRequest> ScriptedReticulum::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<LinkOptions> ScriptedReticulum::link_options() const {
  std::lock_guard lock(mutex_);
  return link_options_;
}
int ScriptedReticulum::teardowns() const {
  std::lock_guard lock(mutex_);
  return teardowns_;
}
int ScriptedReticulum::identifications() const {
  std::lock_guard lock(mutex_);
  return identifications_;
}
std::vector<std::string> ScriptedReticulum::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
int ScriptedReticulum::callback_errors() const {
  std::lock_guard lock(mutex_);
  return callback_errors_;
}
std::vector<std::shared_ptr<AnnounceHandler>> ScriptedReticulum::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

void ScriptedReticulum::record_event(const std::string& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void ScriptedReticulum::count_callback_error() {
  std::lock_guard lock(mutex_);
  callback_errors_ += 1;
}

bool ScriptedReticulum::sleep_unless_stopping(milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, so a true result means stopping, and it is inverted.
  // Other notifications on changed_ do not cut the sleep short.
  return !changed_.wait_for(lock, duration, [this] { return stopping_; });
}

void ScriptedReticulum::register_announce_handler(std::shared_ptr<AnnounceHandler> handler) {
  {
    std::lock_guard lock(mutex_);
    total_calls_ += 1;
    handlers_.push_back(std::move(handler));
  }
  changed_.notify_all();
}

bool ScriptedReticulum::wait_announce_handler(const std::string& aspect_filter, milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(handlers_.begin(), handlers_.end(),
                       [&](const auto& handler) { return handler->aspect_filter() == aspect_filter; });
  });
}

bool ScriptedReticulum::has_path(const Bytes& destination_hash) {
  std::lock_guard lock(mutex_);
  total_calls_ += 1;
  has_path_calls_ += 1;
  check_hash(destination_hash);
  // A heard destination is answered before the node's script is consulted, and the call uses up
  // none of its polls.
  if (heard_.count(destination_hash)) return true;
  auto found = nodes_.find(destination_hash);
  if (found == nodes_.end()) return false;
  return poll_path(found->second);
}

std::optional<double> ScriptedReticulum::path_timestamp(const Bytes& destination_hash) {
  std::lock_guard lock(mutex_);
  total_calls_ += 1;
  check_hash(destination_hash);
  auto found = nodes_.find(destination_hash);
  // A destination known only from announces has a fixed timestamp, so it never looks renewed.
  if (found == nodes_.end()) return heard_.count(destination_hash) ? std::optional<double>(1.0) : std::nullopt;
  NodeState& node = found->second;
  if (!poll_path(node)) return std::nullopt;
  // The renewal is applied before the countdown moves. With renewal_in at 1, the first call
  // answers 1.0 and leaves 0, the second answers 2.0 and leaves -1, meaning none pending.
  if (node.renewal_in == 0) node.path_learned += 1.0;
  if (node.renewal_in >= 0) node.renewal_in -= 1;
  return node.path_learned;
}

std::optional<int> ScriptedReticulum::hops_to(const Bytes& destination_hash) {
  std::lock_guard lock(mutex_);
  total_calls_ += 1;
  check_hash(destination_hash);
  auto found = nodes_.find(destination_hash);
  if (found == nodes_.end()) return heard_.count(destination_hash) ? std::optional<int>(1) : std::nullopt;
  if (!poll_path(found->second)) return std::nullopt;
  return found->second.script.hops;
}

// Changes the counters, so has_path, path_timestamp and hops_to each use up a poll when they get
// here. The caller must hold mutex_.
bool ScriptedReticulum::poll_path(NodeState& node) {
  if (node.forgotten) {
    // Without a pending renewal the path stays lost, and the check stops before decrementing. With
    // renewal_in at 2, two polls fail and the third succeeds, leaving -1, so path_timestamp does
    // not advance the time a second time.
    if (node.renewal_in < 0 || node.renewal_in-- > 0) return false;
    node.forgotten = false;
    node.path_learned += 1.0;
    return true;
  }
  switch (node.script.path.kind) {
    case PathScript::Kind::known: return true;
    case PathScript::Kind::never: return false;
    case PathScript::Kind::after_request:
      if (!node.path_requested) return false;
      // Compares before counting: with found_at_poll at 2, the polls see 0, 1 and 2, and the third
      // is the first to succeed.
      return node.polls_since_request++ >= node.script.path.found_at_poll;
  }
  return false;
}

void ScriptedReticulum::request_path(const Bytes& destination_hash) {
  std::lock_guard lock(mutex_);
  total_calls_ += 1;
  request_path_calls_ += 1;
  check_hash(destination_hash);
  auto found = nodes_.find(destination_hash);
  if (found == nodes_.end()) return;
  NodeState& node = found->second;
  // A renewal under way is not started again by a repeated request.
  if (node.script.path.renewed_at_poll && node.renewal_in < 0 &&
      (node.script.path.kind == PathScript::Kind::known || node.forgotten)) {
    // Sets the countdown that path_timestamp runs down for a known path, and poll_path for a
    // forgotten one.
    node.renewal_in = *node.script.path.renewed_at_poll;
  }
  // polls_since_request is not reset, so repeating the request does not delay a path that is about
  // to turn up.
  node.path_requested = true;
}

IdentityPtr ScriptedReticulum::recall(const Bytes& destination_hash) {
  std::lock_guard lock(mutex_);
  total_calls_ += 1;
  recall_calls_ += 1;
  check_hash(destination_hash);
  // What was announced wins over the script, even for a node whose identity_known is false.
  if (auto heard = heard_.find(destination_hash); heard != heard_.end()) return heard->second.first;
  auto found = nodes_.find(destination_hash);
  if (found == nodes_.end() || !found->second.script.identity_known) return nullptr;
  return std::make_shared<ScriptedIdentity>(found->second.identity_hash);
}

std::optional<Bytes> ScriptedReticulum::recall_app_data(const Bytes& destination_hash) {
  std::lock_guard lock(mutex_);
  total_calls_ += 1;
  check_hash(destination_hash);
  // An announce without app data answers nothing here, even if the node's script has some.
  if (auto heard = heard_.find(destination_hash); heard != heard_.end()) return heard->second.second;
  auto found = nodes_.find(destination_hash);
  if (found == nodes_.end()) return std::nullopt;
  return found->second.script.app_data;
}

IdentityPtr ScriptedReticulum::create_identity() {
  std::uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    total_calls_ += 1;
    serial = ++identities_created_;
  }
  std::random_device entropy;
  // The serial goes into the seed so that it still varies between calls if the random device
  // repeats itself.
  std::mt19937_64 generator((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^ serial);
  Bytes key(kKeyFileSize);
  for (auto& byte : key) byte = static_cast<std::uint8_t>(generator());
  return identity_from_key(std::move(key));
}

void ScriptedReticulum::identity_to_file(const Identity& identity, const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    total_calls_ += 1;
  }
  const auto* scripted = dynamic_cast<const ScriptedIdentity*>(&identity);
  // Checked before the file is opened, because opening truncates it: an identity without a key
  // leaves an existing file untouched.
  if (scripted == nullptr || scripted->private_key().size() != kKeyFileSize) {
    throw std::runtime_error("identity has no private key to store");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(scripted->private_key().data()), static_cast<std::streamsize>(kKeyFileSize));
  // Closing flushes the buffered bytes, so the check after it also catches a write that fails only
  // at that point.
  out.close();
  if (!out) throw std::runtime_error("cannot write identity file " + path.string());
}

IdentityPtr ScriptedReticulum::identity_from_file(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    total_calls_ += 1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read identity file " + path.string());
  // The extra parentheses keep this from being parsed as a function declaration. The whole file is
  // read, so one that is too long is rejected as well as one that is too short.
  Bytes key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (key.size() != kKeyFileSize) throw std::runtime_error("identity file " + path.string() + " is not a key");
  return identity_from_key(std::move(key));
}

DestinationPtr ScriptedReticulum::outbound_destination(IdentityPtr identity, const std::string& app_name,
                                                       const std::string& aspect) {
  if (!identity) throw std::invalid_argument("no identity for the destination");
  Bytes identity_hash = identity->hash();
  std::lock_guard lock(mutex_);
  total_calls_ += 1;
  for (const auto& [hash, node] : nodes_) {
    // Name and aspect must match too; the right identity under another name falls through to a
    // derived hash that no node was scripted for.
    if (node.identity_hash == identity_hash && node.script.app_name == app_name && node.script.aspect == aspect) {
      return std::make_shared<ScriptedDestination>(hash);
    }
  }
  // An announced destination is reached through the identity the stand-in
  // made up for it.
  for (const auto& [hash, heard] : heard_) {
    if (heard.first && heard.first->hash() == identity_hash && identity_hash == identity_hash_of_node(hash)) {
      return std::make_shared<ScriptedDestination>(hash);
    }
  }
  return std::make_shared<ScriptedDestination>(derived_destination_hash(identity_hash, app_name, aspect));
}

LinkPtr ScriptedReticulum::open_link(DestinationPtr destination, LinkCallback established_callback,
                                     LinkCallback closed_callback, const LinkOptions& options) {
  if (!destination) throw std::invalid_argument("no destination for the link");
  // Asked before the lock is taken, so the destination's code does not run under it.
  Bytes hash = destination->hash();
  std::lock_guard lock(mutex_);
  total_calls_ += 1;
  link_options_.push_back(options);
  LinkScript script;  // a destination nobody scripted never answers
  Answers pages;
  if (auto found = nodes_.find(hash); found != nodes_.end()) {
    NodeState& node = found->second;
    // Wraps to a huge value for the first link, which is why links_opened > 0 is tested before it
    // is used. With two later_links, the second link plays entry 0, the third entry 1, and the
    // fourth finds index 2 out of range and plays link again.
    const auto later = static_cast<std::size_t>(node.links_opened) - 1;
    script = node.links_opened > 0 && later < node.script.later_links.size() ? node.script.later_links[later]
                                                                             : node.script.link;
    node.links_opened += 1;
    pages = Answers{node.script.pages, node.script.files};
  }
  auto link = std::make_shared<ScriptedLink>(*this, hash, script.request_throws, std::move(established_callback),
                                             std::move(closed_callback));
  links_.push_back(link);
  // Checked under the lock that the destructor sets it under, so no thread is added once joining
  // has begun. The count rises before the thread starts, so wait_scripts_finished cannot miss it.
  if (!stopping_) {
    scripts_running_ += 1;
    link_threads_.emplace_back(
        [this, link, script = std::move(script), pages = std::move(pages)] { run_link(link, script, pages); });
  }
  return link;
}

void ScriptedReticulum::run_link(const std::shared_ptr<ScriptedLink>& link, const LinkScript& script,
                                 const Answers& pages) {
  const std::string suffix = " " + base::hexrep(link->destination_hash());
  // Skips an empty callback and counts an exception, which would otherwise leave the thread
  // function and terminate the program.
  auto call = [this](auto&& callback, auto&& argument) {
    if (!callback) return;
    try {
      callback(argument);
    } catch (...) {
      count_callback_error();
    }
  };
  // The node's answers as it serves them now, else as they were when the link opened.
  auto answers_now = [&]() {
    // Returns copies so that the callbacks run without the lock. Calling add_node again for this
    // hash changes the pages of a link already open, though not its steps.
    std::lock_guard lock(mutex_);
    auto node = nodes_.find(link->destination_hash());
    return node == nodes_.end() ? pages : Answers{node->second.script.pages, node->second.script.files};
  };
  auto respond = [&](const ResponseValue& scripted) {
    // Recorded before the callback, so a test that is woken by the callback already finds the
    // event.
    record_event("response" + suffix);
    const std::string path = link->requested_path();
    const Answers answers = answers_now();
    // A file for the requested path wins over a page, and a page over the step's own response.
    if (auto file = answers.files.find(path); file != answers.files.end()) {
      ResponseValue as_bytes{ResponseValue::Kind::bytes, file->second.data};
      call(link->response_callback(), ReceiptPtr(std::make_shared<ScriptedReceipt>(as_bytes, file->second)));
      return;
    }
    const ResponseValue* response = &scripted;
    if (auto page = answers.pages.find(path); page != answers.pages.end()) response = &page->second;
    call(link->response_callback(), ReceiptPtr(std::make_shared<ScriptedReceipt>(*response)));
  };
  std::optional<ResponseValue> last_response;
  bool closed = false;
  bool established = false;
  for (const LinkStep& current : script.steps) {
    if (stopping_flag_.load()) break;
    bool go_on = true;
    switch (current.kind) {
      case LinkStep::Kind::establish:
        established = true;
        record_event("established" + suffix);
        call(link->established(), LinkPtr(link));
        break;
      case LinkStep::Kind::close:
        if (!established) {
          std::lock_guard lock(mutex_);
          // The path is forgotten before the closed callback runs, so an app that polls from
          // inside it already finds the path gone.
          auto node = nodes_.find(link->destination_hash());
          if (node != nodes_.end() && node->second.script.forgets_path_after_failed_link) {
            node->second.forgotten = true;
          }
        }
        closed = true;
        record_event("closed" + suffix);
        call(link->closed(), LinkPtr(link));
        break;
      case LinkStep::Kind::await_request: go_on = link->wait_for_request(current.duration); break;
      case LinkStep::Kind::respond:
        respond(current.response);
        // Keeps the step's own response, not the page or file that was sent, so each repeated
        // answer looks up its own path again.
        last_response = current.response;
        break;
      case LinkStep::Kind::fail:
        record_event("failed" + suffix);
        call(link->failed_callback(),
             ReceiptPtr(std::make_shared<ScriptedReceipt>(ResponseValue{}, std::nullopt, current.failure)));
        break;
      case LinkStep::Kind::progress:
        // Handled apart from call, which passes a single argument.
        if (auto progress = link->progress_callback()) {
          try {
            progress(current.share, current.size);
          } catch (...) {
            count_callback_error();
          }
        }
        break;
      case LinkStep::Kind::pause: go_on = sleep_unless_stopping(current.duration); break;
      case LinkStep::Kind::wait_gate: {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) {
            go_on = false;
            // Leaves the switch, not just the inner block, so the wait below is skipped and the
            // script ends.
            break;
          }
          gates_.push_back(current.gate);
        }
        go_on = current.gate->wait(kGateLimit) && !stopping_flag_.load();
        break;
      }
      case LinkStep::Kind::signal_gate: current.gate->open(); break;
    }
    if (!go_on) break;
  }
  // A node keeps answering over a link that stays open, as its last answer
  // said, until the app tears the link down.
  if (script.answers_again && established && !closed && last_response) {
    while (!stopping_flag_.load() && link->wait_for_request(std::chrono::hours(24))) respond(*last_response);
  }
  {
    std::lock_guard lock(mutex_);
    scripts_running_ -= 1;
  }
  changed_.notify_all();
}

}  // namespace meshlark::mesh::testing
