/*
 * Runs the node's side of propagated delivery for the router tests. The constructor announces the
 * node's terms and installs handlers; uploads arriving as link packets or resources both go
 * through accept(), which checks stamps and fills messages_, and requests go to get(), which
 * lists, deletes and returns from that same map. The mutex covers the map and the rejection count,
 * which the handlers change while a test polls stored() and rejected().
 */
#include "propagation_node_fixture.h"

#include "lxmf/msgpack_canonical.h"
#include "lxmf/stamps.h"
#include "rns/crypto/sha.h"
#include "rns/hash.h"

namespace meshlark::lxmf::testing {

// The required cost starts equal to the announced one. A test that raises it later changes only
// what accept() demands, since the announce data is built here from the constructor's argument.
ScriptedPropagationNode::ScriptedPropagationNode(Wire& wire, int announced_cost)
    : required_cost(announced_cost), node_(wire, "propagation node"), identity_(rns::Identity::create()) {
  destination_ = std::make_shared<rns::Destination>(identity_, rns::Direction::in, rns::DestinationType::single, "lxmf",
                                                    std::vector<std::string>{"propagation"});
  MsgpackWriter app_data;  // [false, timebase, true, 256, 10240, [cost, 3, 18], {}]
  // The header promises seven elements and the calls below must supply exactly that many. The
  // nested array counts as one, with its own header for three, and so does the empty map.
  app_data.array_header(7);
  app_data.boolean(false);
  app_data.integer(static_cast<std::int64_t>(wall_clock()));
  app_data.boolean(true);
  app_data.integer(256);
  app_data.integer(10240);
  app_data.array_header(3);
  app_data.integer(announced_cost);
  app_data.integer(3);
  app_data.integer(18);
  app_data.map_header(0);
  node_.transport().register_destination(destination_, app_data.bytes(), wall_clock());

  served_ = node_.links().serve(destination_);
  served_->set_resource_strategy(rns::ResourceStrategy::accept_all);
  served_->set_proof_strategy(rns::ProofStrategy::prove_app);
  served_->set_link_established_callback([this](const rns::LinkRef& link) {
    // A packet upload is proven only when every stamp holds; otherwise the
    // node answers [0xF5] and closes the link.
    link->set_proof_decision([this](const rns::LinkRef& on, const rns::Bytes& plaintext, const rns::Packet&) {
      if (accept(plaintext)) return true;
      // An array of one uint8. The 0xcc prefix is needed because codes above 127 do not fit
      // MessagePack's single-byte integers. The answer has to go out before the link is closed.
      on->send(rns::Bytes{0x91, 0xcc, ERROR_INVALID_STAMP}, wall_clock());
      on->close(wall_clock());
      return false;
    });
    link->set_resource_concluded_callback([this](const rns::LinkRef&, const rns::ResourceResult& result) {
      // Only a completed transfer is handed on; a resource that ends in any other status leaves
      // the store untouched.
      if (result.status == rns::resource::Status::complete) accept(result.data);
    });
  });
  rns::RequestHandler handler;
  handler.path = MESSAGE_GET_PATH;
  handler.generator = [this](const rns::RequestContext& context) { return get(context); };
  served_->register_request_handler(handler);
}

// The handlers capture a plain this, so serving is stopped here in the destructor body, while the
// node, the destination and the store still exist.
ScriptedPropagationNode::~ScriptedPropagationNode() { node_.links().stop_serving(destination_->hash()); }

std::size_t ScriptedPropagationNode::stored() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::size_t ScriptedPropagationNode::rejected() const {
  std::lock_guard lock(mutex_);
  return rejected_;
}

// Entries are first gathered in a local map and reach the store only after the loop. With three
// entries and a bad stamp on the second, the count of rejections rises by one, the third is not
// examined and the first is not stored. A malformed container also returns false but is not
// counted.
bool ScriptedPropagationNode::accept(const rns::Bytes& container) {
  auto decoded = decode_one(container);
  if (!decoded || decoded->get().type != msgpack::type::ARRAY || decoded->get().via.array.size != 2) return false;
  const msgpack::object& entries = decoded->get().via.array.ptr[1];
  if (entries.type != msgpack::type::ARRAY) return false;
  std::map<rns::Bytes, rns::Bytes> valid;
  for (std::uint32_t i = 0; i < entries.via.array.size; ++i) {
    auto entry = as_bytes(entries.via.array.ptr[i]);
    // The length check keeps the split below inside the buffer and leaves more than LXMF_OVERHEAD
    // bytes of message once the stamp is cut off the end.
    if (!entry || entry->size() <= LXMF_OVERHEAD + STAMP_SIZE) return false;
    const rns::Bytes lxmf_data(entry->begin(), entry->end() - STAMP_SIZE);
    const rns::Bytes stamp(entry->end() - STAMP_SIZE, entry->end());
    // The id covers the message without its stamp, so the same message under another stamp keeps
    // its id. The stamp is checked against a workblock derived from this id, which ties it to this
    // one message.
    const rns::Bytes transient_id = rns::crypto::sha256(lxmf_data);
    if (!stamp_valid(stamp, required_cost, stamp_workblock(transient_id, WORKBLOCK_EXPAND_ROUNDS_PN))) {
      std::lock_guard lock(mutex_);
      ++rejected_;
      return false;
    }
    valid[transient_id] = lxmf_data;
  }
  std::lock_guard lock(mutex_);
  // An insert keeps entries already present, so uploading a message again does not raise stored().
  messages_.insert(valid.begin(), valid.end());
  return true;
}

// Checks come in a fixed order: identity, request shape, scripted refusal, and only then the
// store. A refused request therefore deletes nothing.
std::optional<rns::Response> ScriptedPropagationNode::get(const rns::RequestContext& context) {
  MsgpackWriter answer;
  if (!context.remote_identity) {
    answer.integer(ERROR_NO_IDENTITY);
    return rns::Response::value(answer.take());
  }
  // Rebuilds the client's delivery address from its identity. Stored messages begin with their
  // recipient's hash, so this value decides which of them the client may list, fetch or delete.
  const rns::Bytes client = rns::destination_hash(rns::name_hash("lxmf.delivery"), context.remote_identity->hash());
  auto decoded = decode_one(context.packed_data);
  if (!decoded || decoded->get().type != msgpack::type::ARRAY || decoded->get().via.array.size < 2) {
    answer.integer(0xF4);
    return rns::Response::value(answer.take());
  }
  const msgpack::object* data = decoded->get().via.array.ptr;
  // Two nils ask for the list. Otherwise the first element names messages to fetch and the second
  // those to delete; either may be nil on its own.
  const bool listing = data[0].type == msgpack::type::NIL && data[1].type == msgpack::type::NIL;
  if (const int code = listing ? refuse_list.load() : refuse_get.load(); code >= 0) {
    answer.integer(code);
    return rns::Response::value(answer.take());
  }
  // Anything but an array, nil included, yields no ids, and elements that are not bytes are
  // skipped. A request of nil plus ids thus deletes them and is answered with an empty array.
  auto ids = [](const msgpack::object& list) {
    std::vector<rns::Bytes> out;
    if (list.type != msgpack::type::ARRAY) return out;
    for (std::uint32_t i = 0; i < list.via.array.size; ++i) {
      if (auto id = as_bytes(list.via.array.ptr[i])) out.push_back(*id);
    }
    return out;
  };
  std::lock_guard lock(mutex_);
  auto for_client = [&](const rns::Bytes& lxmf_data) {
    // Compares as many bytes as the client hash has and does no length check of its own, so it
    // relies on the minimum size accept() enforces.
    return std::equal(client.begin(), client.end(), lxmf_data.begin());
  };
  if (listing) {
    std::vector<rns::Bytes> listed;
    for (const auto& [id, lxmf_data] : messages_) {
      if (for_client(lxmf_data)) listed.push_back(id);
    }
    answer.array_header(listed.size());
    for (const rns::Bytes& id : listed) answer.bin(id);
    return rns::Response::value(answer.take());
  }
  // Deletion runs before the fetch, so an id named in both lists is erased and not returned.
  for (const rns::Bytes& id : ids(data[1])) {
    auto it = messages_.find(id);
    if (it != messages_.end() && for_client(it->second)) messages_.erase(it);
  }
  std::vector<rns::Bytes> wanted;
  for (const rns::Bytes& id : ids(data[0])) {
    auto it = messages_.find(id);
    // Unknown ids and other clients' messages are left out without a marker: three ids asked for
    // with one unknown give an array of two.
    if (it != messages_.end() && for_client(it->second)) wanted.push_back(it->second);
  }
  answer.array_header(wanted.size());
  for (const rns::Bytes& lxmf_data : wanted) answer.bin(lxmf_data);
  return rns::Response::value(answer.take());
}

}  // namespace meshlark::lxmf::testing
