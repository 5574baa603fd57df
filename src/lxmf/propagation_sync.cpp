/*
 * Builds the requests of one download, decodes the node's answers and moves state_ along with
 * them. In order, a download runs through begin, list_request, read_list, get_request,
 * read_messages, ack_request and completed. Nothing is sent here: the caller sends the bytes,
 * passes the answers back and sets the states in between with set_state. An answer that arrives
 * after the state has moved on must not restart the download, so read_list and the callbacks test
 * state_ before going further.
 */
#include "lxmf/propagation_sync.h"

#include "lxmf/msgpack_canonical.h"

namespace meshlark::lxmf {

namespace {

void ids_array(MsgpackWriter& writer, const std::vector<rns::Bytes>& ids) {
  writer.array_header(ids.size());
  for (const rns::Bytes& id : ids) writer.bin(id);
}

// A node reports an error as a bare integer in place of the array. The range check comes before
// the cast, which would otherwise cut 500 down to 244 and report a different code.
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
  return state == SyncState::link_established || state == SyncState::request_sent || state == SyncState::receiving ||
         state == SyncState::response_received;
}

}  // namespace

// Besides idle and complete, states numbered 0xF0 and up count as ended. A new SyncState value on
// either side of that bound therefore changes whether a download can start.
bool PropagationSync::can_begin() const {
  return state_ == SyncState::idle || state_ == SyncState::complete || static_cast<int>(state_) >= 0xF0;
}

// Leaves state_ alone, so the caller sets the first state itself. Clearing result_ keeps an
// earlier download's counts from showing during this one.
void PropagationSync::begin(std::size_t max, double path_deadline) {
  max_ = max;
  result_ = {0, 0};
  path_deadline_ = path_deadline;
}

// States outside these two groups stay as they are, so a finished download keeps its outcome when
// its link closes later.
void PropagationSync::link_closed() {
  if (state_ == SyncState::link_establishing) {
    state_ = SyncState::link_failed;
  } else if (in_transfer(state_)) {
    state_ = SyncState::transfer_failed;
  }
}

void PropagationSync::receiving() {
  if (state_ == SyncState::request_sent) state_ = SyncState::receiving;
}

rns::Bytes PropagationSync::list_request() {
  MsgpackWriter writer;
  writer.array_header(2);
  writer.nil();
  writer.nil();
  return writer.take();
}

// The node tells the fields apart by position only, so the order must stay wants, haves, limit.
rns::Bytes PropagationSync::get_request(const std::vector<rns::Bytes>& wants, const std::vector<rns::Bytes>& haves,
                                        std::size_t limit_kb) {
  MsgpackWriter data;
  data.array_header(3);
  ids_array(data, wants);
  ids_array(data, haves);
  data.unsigned_integer(limit_kb);
  return data.take();
}

// The received ids take the second place, where get_request puts the haves.
rns::Bytes PropagationSync::ack_request(const std::vector<rns::Bytes>& received) {
  MsgpackWriter data;
  data.array_header(2);
  data.nil();
  ids_array(data, received);
  return data.take();
}

PropagationSync::ListAnswer PropagationSync::read_list(const rns::Bytes& response, const IdCache& delivered,
                                                       bool link_open) {
  ListAnswer answer;
  auto decoded = decode_one(response);
  // An answer that comes once the link is gone is treated like a malformed one, since no further
  // request could follow on it.
  if (!decoded || !link_open) {
    answer.problem = "Invalid message list from the propagation node";
    state_ = SyncState::failed;
  } else if (auto code = error_code(decoded->get())) {
    state_ = state_for_error(*code);
    answer.problem = "The propagation node refused the message list request: " + describe_error(*code);
  } else if (decoded->get().type != msgpack::type::ARRAY) {
    answer.problem = "Invalid message list from the propagation node";
    state_ = SyncState::failed;
  } else {
    const msgpack::object& ids = decoded->get();
    // Entries that are not byte strings are skipped. The limit applies to wants alone: with max_ 2
    // and ids A, B, C, D where A was delivered before, haves is A, wants is B and C, and D is left
    // for a later download.
    for (std::uint32_t i = 0; i < ids.via.array.size; ++i) {
      auto id = as_bytes(ids.via.array.ptr[i]);
      if (!id) continue;
      if (delivered.contains(*id)) {
        answer.haves.push_back(*id);
      } else if (max_ == 0 || answer.wants.size() < max_) {
        answer.wants.push_back(*id);
      }
    }
    // Tests the node's array, not wants: a list of only delivered ids still proceeds, so that the
    // node hears of the haves.
    if (ids.via.array.size == 0) {
      state_ = SyncState::complete;
      result_ = {0, 0};
      return answer;  // nothing waits: done, the link stays for later use
    }
  }
  // The error branches above have changed state_, and so has a cancel or a closed link, so in
  // those cases proceed is false.
  answer.proceed = state_ == SyncState::request_sent;
  answer.close_link = !answer.proceed;
  return answer;
}

PropagationSync::MessagesAnswer PropagationSync::read_messages(const rns::Bytes& response) {
  MessagesAnswer answer;
  auto decoded = decode_one(response);
  if (!decoded || decoded->get().type != msgpack::type::ARRAY) {
    if (decoded) {
      if (auto code = error_code(decoded->get())) {
        state_ = state_for_error(*code);
        answer.problem = "The propagation node refused the message request: " + describe_error(*code);
      }
    }
    // A state set from an error code just above, or by a link that closed earlier, is kept.
    // Undecodable bytes set failed whatever the state was.
    if (!decoded || state_ == SyncState::request_sent || state_ == SyncState::receiving) state_ = SyncState::failed;
    return answer;
  }
  const msgpack::object& entries = decoded->get();
  answer.ok = true;
  // Counts entries that are not byte strings too: three entries with one integer among them give a
  // count of 3 and two entries. state_ stays as it is until completed() is called.
  answer.count = entries.via.array.size;
  for (std::uint32_t i = 0; i < entries.via.array.size; ++i) {
    if (auto entry = as_bytes(entries.via.array.ptr[i])) answer.entries.push_back(std::move(*entry));
  }
  return answer;
}

void PropagationSync::completed(std::size_t messages, std::size_t duplicates) {
  state_ = SyncState::complete;
  result_ = {messages, duplicates};
}

}  // namespace meshlark::lxmf
