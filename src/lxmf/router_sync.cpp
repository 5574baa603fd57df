// Downloading the messages that wait for us at the propagation node: list,
// get, then tell the node which ones we hold so it deletes them.
//
// The steps run from job rounds (path and link waits) and from request
// callbacks on the stack's callback thread.
#include <string>

#include "lxmf/msgpack_canonical.h"
#include "lxmf/router.h"
#include "rns/crypto/sha.h"

namespace meshlark::lxmf {

namespace {

// [nil, nil]: list what is waiting.
Bytes list_request() {
  MsgpackWriter writer;
  writer.array_header(2);
  writer.nil();
  writer.nil();
  return writer.take();
}

void ids_array(MsgpackWriter& writer, const std::vector<Bytes>& ids) {
  writer.array_header(ids.size());
  for (const Bytes& id : ids) writer.bin(id);
}

std::optional<std::uint8_t> error_code(const msgpack::object& value) {
  if (value.type == msgpack::type::POSITIVE_INTEGER && value.via.u64 <= 0xff) {
    return static_cast<std::uint8_t>(value.via.u64);
  }
  return std::nullopt;
}

// The download state for a node's error code; `failed` for a code the
// protocol does not define.
SyncState state_for_error(std::uint8_t code) {
  switch (code) {
    case ERROR_NO_IDENTITY: return SyncState::no_identity_rcvd;
    case ERROR_NO_ACCESS: return SyncState::no_access;
    case ERROR_INVALID_KEY: return SyncState::invalid_key;
    case ERROR_INVALID_DATA: return SyncState::invalid_data;
    case ERROR_INVALID_STAMP: return SyncState::invalid_stamp;
    case ERROR_THROTTLED: return SyncState::throttled;
    case ERROR_NOT_FOUND: return SyncState::not_found;
    case ERROR_TIMEOUT: return SyncState::node_timeout;
    default: return SyncState::failed;
  }
}

std::string describe_error(std::uint8_t code) {
  const char* meaning = "an unknown error";
  switch (code) {
    case ERROR_NO_IDENTITY: meaning = "no identity"; break;
    case ERROR_NO_ACCESS: meaning = "not allowed"; break;
    case ERROR_INVALID_KEY: meaning = "invalid key"; break;
    case ERROR_INVALID_DATA: meaning = "invalid data"; break;
    case ERROR_INVALID_STAMP: meaning = "invalid stamp"; break;
    case ERROR_THROTTLED: meaning = "throttled"; break;
    case ERROR_NOT_FOUND: meaning = "not found"; break;
    case ERROR_TIMEOUT: meaning = "timed out"; break;
    default: break;
  }
  return std::string(meaning) + " (code " + std::to_string(code) + ")";
}

bool in_transfer(SyncState state) {
  return state == SyncState::link_established || state == SyncState::request_sent ||
         state == SyncState::receiving || state == SyncState::response_received;
}

}  // namespace

void Router::request_messages_from_propagation_node(std::size_t max) {
  {
    std::lock_guard lock(mutex_);
    if (!propagation_node_) throw std::runtime_error("no propagation node is set");
    if (!identity_) throw std::runtime_error("no delivery identity is registered");
    if (sync_state_ != SyncState::idle && sync_state_ != SyncState::complete && static_cast<int>(sync_state_) < 0xF0) {
      return;  // a download is under way
    }
    sync_max_ = max;
    sync_result_ = {0, 0};
    sync_deadline_ = now() + std::max(PR_PATH_TIMEOUT, PATH_REQUEST_WAIT);
    // A link that closed since the last round (the node refused the last
    // download) is gone, not one still being established.
    if (propagation_link_ && propagation_link_->state() == rns::LinkState::closed) propagation_link_.reset();
    if (propagation_link_ && propagation_link_->state() == rns::LinkState::active) {
      sync_state_ = SyncState::link_established;
    } else if (propagation_link_) {
      sync_state_ = SyncState::link_establishing;
    } else if (stack_.transport->has_path(*propagation_node_) && stack_.transport->recall(*propagation_node_)) {
      sync_state_ = SyncState::link_establishing;
      open_propagation_link_locked(now());
    } else {
      sync_state_ = SyncState::path_requested;
      request_path(*propagation_node_);
    }
  }
  trigger();
}

SyncState Router::sync_state() const {
  std::lock_guard lock(mutex_);
  return sync_state_;
}

std::pair<std::size_t, std::size_t> Router::last_sync_result() const {
  std::lock_guard lock(mutex_);
  return sync_result_;
}

// Callers hold mutex_.
void Router::sync_jobs_locked(double t) {
  if (propagation_link_ && propagation_link_->state() == rns::LinkState::closed) {
    propagation_link_.reset();
    if (sync_state_ == SyncState::link_establishing) {
      sync_state_ = SyncState::link_failed;
    } else if (in_transfer(sync_state_)) {
      sync_state_ = SyncState::transfer_failed;
    }
  }
  switch (sync_state_) {
    case SyncState::path_requested:
      if (propagation_node_ && stack_.transport->has_path(*propagation_node_) &&
          stack_.transport->recall(*propagation_node_)) {
        sync_state_ = SyncState::link_establishing;
        if (!propagation_link_) open_propagation_link_locked(t);
        if (!propagation_link_) sync_state_ = SyncState::link_failed;
      } else if (t > sync_deadline_) {
        log("No path to the propagation node");
        sync_state_ = SyncState::no_path;
      }
      break;
    case SyncState::link_establishing:
      if (!propagation_link_) {
        open_propagation_link_locked(t);
        if (!propagation_link_) sync_state_ = SyncState::link_failed;
      } else if (propagation_link_->state() == rns::LinkState::active) {
        sync_state_ = SyncState::link_established;
      }
      break;
    default: break;
  }
  if (sync_state_ != SyncState::link_established || !propagation_link_) return;

  // Identify (again, as the reference does before every list request), then list.
  const rns::LinkRef link = propagation_link_;
  if (!link->identify(*identity_, t)) {
    sync_state_ = SyncState::link_failed;
    return;
  }
  std::weak_ptr<Router> weak = weak_from_this();
  const std::size_t max = sync_max_;
  rns::RequestReceipt::Callbacks callbacks;
  callbacks.response = [weak, max](const rns::RequestReceiptRef& receipt) {
    if (auto router = weak.lock()) router->on_message_list(receipt, max);
  };
  callbacks.failed = [weak](const rns::RequestReceiptRef&) {
    if (auto router = weak.lock()) router->sync_failed();
  };
  try {
    link->request(MESSAGE_GET_PATH, list_request(), callbacks, std::nullopt, t);
    sync_state_ = SyncState::request_sent;
  } catch (const std::exception& error) {
    log(std::string("Could not request the message list: ") + error.what());
    sync_state_ = SyncState::link_failed;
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
void Router::on_message_list(const rns::RequestReceiptRef& receipt, std::size_t max) {
  auto decoded = decode_one(receipt->response());
  rns::LinkRef link;
  std::vector<Bytes> wants, haves;
  {
    std::lock_guard lock(mutex_);
    link = propagation_link_;
    if (!decoded || !link) {
      log("Invalid message list from the propagation node");
      sync_state_ = SyncState::failed;
    } else if (auto code = error_code(decoded->get())) {
      sync_state_ = state_for_error(*code);
      log("The propagation node refused the message list request: " + describe_error(*code));
    } else if (decoded->get().type != msgpack::type::ARRAY) {
      log("Invalid message list from the propagation node");
      sync_state_ = SyncState::failed;
    } else {
      const msgpack::object& ids = decoded->get();
      for (std::uint32_t i = 0; i < ids.via.array.size; ++i) {
        auto id = as_bytes(ids.via.array.ptr[i]);
        if (!id) continue;
        if (delivered_.contains(*id)) {
          haves.push_back(*id);
        } else if (max == 0 || wants.size() < max) {
          wants.push_back(*id);
        }
      }
      if (ids.via.array.size == 0) {
        sync_state_ = SyncState::complete;
        sync_result_ = {0, 0};
        return;
      }
    }
    if (sync_state_ != SyncState::request_sent) {
      if (link) link->close(now());
      return;
    }
  }
  MsgpackWriter data;
  data.array_header(3);
  ids_array(data, wants);
  ids_array(data, haves);
  data.unsigned_integer(options_.delivery_limit_kb);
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
      if (router->sync_state_ == SyncState::request_sent) router->sync_state_ = SyncState::receiving;
    }
  };
  try {
    link->request(MESSAGE_GET_PATH, data.bytes(), callbacks, std::nullopt, now());
  } catch (const std::exception& error) {
    log(std::string("Could not request messages: ") + error.what());
    sync_failed();
  }
}

// The node's answer to [wants, haves, limit]: the messages, each without its
// propagation stamp.
void Router::on_messages(const rns::RequestReceiptRef& receipt) {
  auto decoded = decode_one(receipt->response());
  if (!decoded || (decoded->get().type != msgpack::type::ARRAY)) {
    std::lock_guard lock(mutex_);
    if (decoded) {
      if (auto code = error_code(decoded->get())) {
        sync_state_ = state_for_error(*code);
        log("The propagation node refused the message request: " + describe_error(*code));
      }
    }
    if (!decoded || sync_state_ == SyncState::request_sent || sync_state_ == SyncState::receiving) {
      sync_state_ = SyncState::failed;
    }
    if (propagation_link_) propagation_link_->close(now());
    return;
  }
  const msgpack::object& entries = decoded->get();
  std::size_t duplicates = 0;
  std::vector<Bytes> received;
  for (std::uint32_t i = 0; i < entries.via.array.size; ++i) {
    auto entry = as_bytes(entries.via.array.ptr[i]);
    if (!entry) continue;
    deliver_propagated(*entry, duplicates);
    received.push_back(rns::crypto::sha256(*entry));
  }
  rns::LinkRef link;
  {
    std::lock_guard lock(mutex_);
    sync_state_ = SyncState::complete;
    sync_result_ = {entries.via.array.size, duplicates};
    link = propagation_link_;
  }
  log("Downloaded " + std::to_string(entries.via.array.size) + " messages from the propagation node (" +
      std::to_string(duplicates) + " duplicates)");
  save_caches();
  if (!received.empty() && link) {
    MsgpackWriter data;
    data.array_header(2);
    data.nil();
    ids_array(data, received);
    try {
      link->request(MESSAGE_GET_PATH, data.bytes(), {}, std::nullopt, now());
    } catch (const std::exception& error) {
      log(std::string("Could not confirm the downloaded messages: ") + error.what());
    }
  }
}

}  // namespace meshlark::lxmf
