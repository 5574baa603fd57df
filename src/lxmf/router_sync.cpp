// Downloading the messages that wait for us at the propagation node: list,
// get, then tell the node which ones we hold so it deletes them. The state
// and the reading of the node's answers are sync_ (propagation_sync.h);
// here the router keeps the link to the node and delivers what arrives.
//
// The steps run from job rounds (path and link waits) and from request
// callbacks on the stack's callback thread.
#include <string>

#include "lxmf/router.h"
#include "rns/crypto/sha.h"

namespace meshlark::lxmf {

void Router::request_messages_from_propagation_node(std::size_t max) {
  {
    std::lock_guard lock(mutex_);
    if (!propagation_node_) throw std::runtime_error("no propagation node is set");
    if (!identity_) throw std::runtime_error("no delivery identity is registered");
    if (!sync_.can_begin()) return;  // a download is under way
    sync_.begin(max, now() + std::max(PR_PATH_TIMEOUT, PATH_REQUEST_WAIT));
    // A link that closed since the last round (the node refused the last
    // download) is gone, not one still being established.
    if (propagation_link_ && propagation_link_->state() == rns::LinkState::closed) propagation_link_.reset();
    if (propagation_link_ && propagation_link_->state() == rns::LinkState::active) {
      sync_.set_state(SyncState::link_established);
    } else if (propagation_link_) {
      sync_.set_state(SyncState::link_establishing);
    } else if (stack_.transport->has_path(*propagation_node_) && stack_.transport->recall(*propagation_node_)) {
      sync_.set_state(SyncState::link_establishing);
      open_propagation_link_locked(now());
    } else {
      sync_.set_state(SyncState::path_requested);
      request_path(*propagation_node_);
    }
  }
  trigger();
}

SyncState Router::sync_state() const {
  std::lock_guard lock(mutex_);
  return sync_.state();
}

std::pair<std::size_t, std::size_t> Router::last_sync_result() const {
  std::lock_guard lock(mutex_);
  return sync_.result();
}

// Callers hold mutex_.
void Router::sync_jobs_locked(double t) {
  if (propagation_link_ && propagation_link_->state() == rns::LinkState::closed) {
    propagation_link_.reset();
    sync_.link_closed();
  }
  switch (sync_.state()) {
    case SyncState::path_requested:
      if (propagation_node_ && stack_.transport->has_path(*propagation_node_) &&
          stack_.transport->recall(*propagation_node_)) {
        sync_.set_state(SyncState::link_establishing);
        if (!propagation_link_) open_propagation_link_locked(t);
        if (!propagation_link_) sync_.set_state(SyncState::link_failed);
      } else if (sync_.path_wait_over(t)) {
        log("No path to the propagation node");
        sync_.set_state(SyncState::no_path);
      }
      break;
    case SyncState::link_establishing:
      if (!propagation_link_) {
        open_propagation_link_locked(t);
        if (!propagation_link_) sync_.set_state(SyncState::link_failed);
      } else if (propagation_link_->state() == rns::LinkState::active) {
        sync_.set_state(SyncState::link_established);
      }
      break;
    default: break;
  }
  if (sync_.state() != SyncState::link_established || !propagation_link_) return;

  // Identify (again, as the reference does before every list request), then list.
  const rns::LinkRef link = propagation_link_;
  if (!link->identify(*identity_, t)) {
    sync_.set_state(SyncState::link_failed);
    return;
  }
  std::weak_ptr<Router> weak = weak_from_this();
  rns::RequestReceipt::Callbacks callbacks;
  callbacks.response = [weak](const rns::RequestReceiptRef& receipt) {
    if (auto router = weak.lock()) router->on_message_list(receipt);
  };
  callbacks.failed = [weak](const rns::RequestReceiptRef&) {
    if (auto router = weak.lock()) router->sync_failed();
  };
  try {
    link->request(MESSAGE_GET_PATH, PropagationSync::list_request(), callbacks, std::nullopt, t);
    sync_.set_state(SyncState::request_sent);
  } catch (const std::exception& error) {
    log(std::string("Could not request the message list: ") + error.what());
    sync_.set_state(SyncState::link_failed);
  }
}

void Router::sync_failed() {
  rns::LinkRef link;
  {
    std::lock_guard lock(mutex_);
    link = propagation_link_;
  }
  log("A request to the propagation node failed");
  if (link) link->close(now());
  trigger();
}

// The node's answer to [nil, nil]: the transient ids waiting for us, or an error code.
void Router::on_message_list(const rns::RequestReceiptRef& receipt) {
  rns::LinkRef link;
  PropagationSync::ListAnswer answer;
  {
    std::lock_guard lock(mutex_);
    link = propagation_link_;
    answer = sync_.read_list(receipt->response(), delivered_, link != nullptr);
  }
  if (!answer.problem.empty()) log(answer.problem);
  if (!answer.proceed) {
    if (answer.close_link && link) link->close(now());
    return;
  }
  std::weak_ptr<Router> weak = weak_from_this();
  rns::RequestReceipt::Callbacks callbacks;
  callbacks.response = [weak](const rns::RequestReceiptRef& r) {
    if (auto router = weak.lock()) router->on_messages(r);
  };
  callbacks.failed = [weak](const rns::RequestReceiptRef&) {
    if (auto router = weak.lock()) router->sync_failed();
  };
  callbacks.progress = [weak](const rns::RequestReceiptRef&) {
    if (auto router = weak.lock()) {
      std::lock_guard lock(router->mutex_);
      router->sync_.receiving();
    }
  };
  try {
    link->request(MESSAGE_GET_PATH,
                  PropagationSync::get_request(answer.wants, answer.haves, options_.delivery_limit_kb), callbacks,
                  std::nullopt, now());
  } catch (const std::exception& error) {
    log(std::string("Could not request messages: ") + error.what());
    sync_failed();
  }
}

// The node's answer to [wants, haves, limit]: the messages, each without its
// propagation stamp.
void Router::on_messages(const rns::RequestReceiptRef& receipt) {
  PropagationSync::MessagesAnswer answer;
  rns::LinkRef link;
  {
    std::lock_guard lock(mutex_);
    answer = sync_.read_messages(receipt->response());
    link = propagation_link_;
  }
  if (!answer.ok) {
    if (!answer.problem.empty()) log(answer.problem);
    if (link) link->close(now());
    return;
  }
  std::size_t duplicates = 0;
  std::vector<Bytes> received;
  for (const Bytes& entry : answer.entries) {
    deliver_propagated(entry, duplicates);
    received.push_back(rns::crypto::sha256(entry));
  }
  {
    std::lock_guard lock(mutex_);
    sync_.completed(answer.count, duplicates);
    link = propagation_link_;
  }
  log("Downloaded " + std::to_string(answer.count) + " messages from the propagation node (" +
      std::to_string(duplicates) + " duplicates)");
  save_caches();
  if (!received.empty() && link) {
    try {
      link->request(MESSAGE_GET_PATH, PropagationSync::ack_request(received), {}, std::nullopt, now());
    } catch (const std::exception& error) {
      log(std::string("Could not confirm the downloaded messages: ") + error.what());
    }
  }
}

}  // namespace meshlark::lxmf
