/*
 * Connects the app's link and receipt interfaces to the stack's own link. StackLink::open makes
 * the seam object and hooks it to the link during the manager's setup step, which must set link_
 * before any other method is used. Requests, teardown and identify then go to link_ with a fresh
 * clock reading. Results come back through lambdas that wrap the stack's receipt in a new
 * StackReceipt, which decodes the response only when the app asks.
 */
#include "mesh/stack_link.h"

#include "mesh/stack_identity.h"
#include "rns/request_codec.h"

namespace meshlark::mesh {

namespace {

// The returned lambda owns a share of the seam, which in turn holds the link, so the two keep each
// other alive while the callback is installed. An empty callback stays empty and adds no such
// share.
rns::Link::LinkCallback adapt(const std::shared_ptr<StackLink>& seam, LinkCallback callback) {
  if (!callback) return {};
  return [seam, callback = std::move(callback)](const rns::LinkRef&) { callback(seam); };
}

void call(const ReceiptCallback& callback, const rns::RequestReceiptRef& receipt) {
  if (callback) callback(std::make_shared<StackReceipt>(receipt));
}

ResponseValue::Kind kind_of(rns::ResponseValue::Kind kind) {
  switch (kind) {
    case rns::ResponseValue::Kind::nothing: return ResponseValue::Kind::nothing;
    case rns::ResponseValue::Kind::bytes: return ResponseValue::Kind::bytes;
    case rns::ResponseValue::Kind::text: return ResponseValue::Kind::text;
    case rns::ResponseValue::Kind::other: return ResponseValue::Kind::other;
  }
  return ResponseValue::Kind::other;
}

// The data map packed as the reference packs a dict of str: text as str,
// nothing as nil.
rns::Bytes pack_data(const RequestData& data) {
  rns::Bytes packed;
  rns::MsgpackWriter writer(packed);
  // The header fixes the number of pairs, so every field must write one key and one value, nil
  // included: two fields make a header of 2 and four items. Repeated keys are not merged.
  writer.map(data.size());
  for (const RequestField& field : data) {
    writer.str(field.key);
    if (field.value) {
      writer.str(*field.value);
    } else {
      writer.nil();
    }
  }
  return packed;
}

std::string as_text(const rns::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The "name" entry of a metadata map, as bytes or text; empty when missing.
std::string name_in_metadata(rns::ByteView packed) {
  auto entries = rns::msgpack_map_entries(packed);
  if (!entries) return {};
  for (const auto& [key, value] : *entries) {
    auto key_text = rns::msgpack_bytes(key, /*accept_str=*/true);
    // The first "name" entry decides: if its value is neither text nor bytes the result is empty,
    // and later entries are not looked at.
    if (!key_text || as_text(*key_text) != "name") continue;
    auto name = rns::msgpack_bytes(value, /*accept_str=*/true);
    return name ? as_text(*name) : std::string();
  }
  return {};
}

}  // namespace

std::shared_ptr<StackLink> StackLink::open(rns::LinkManager& manager, rns::DestinationRef destination,
                                           LinkCallback established, LinkCallback closed, std::function<double()> clock,
                                           std::size_t max_response_size) {
  std::shared_ptr<StackLink> seam(new StackLink(std::move(clock)));
  rns::LinkManager::OpenOptions options;
  options.close_when_idle = true;
  options.max_incoming_resource_size = max_response_size;
  // Captures locals by reference and moves from them, so it must run at most once and before
  // open() returns.
  options.setup = [&](const rns::LinkRef& link) {
    seam->link_ = link;
    link->set_established_callback(adapt(seam, std::move(established)));
    link->set_closed_callback(adapt(seam, std::move(closed)));
  };
  manager.open(std::move(destination), std::move(options));
  return seam;
}

void StackLink::set_link_established_callback(LinkCallback callback) {
  link_->set_established_callback(adapt(shared_from_this(), std::move(callback)));
}

void StackLink::set_link_closed_callback(LinkCallback callback) {
  link_->set_closed_callback(adapt(shared_from_this(), std::move(callback)));
}

void StackLink::send_request(const std::string& path, RequestOptions options, ReceiptCallback response_callback,
                             ReceiptCallback failed_callback) {
  rns::RequestReceipt::Callbacks callbacks;
  callbacks.response = [response_callback](const rns::RequestReceiptRef& receipt) { call(response_callback, receipt); };
  callbacks.failed = [failed_callback](const rns::RequestReceiptRef& receipt) { call(failed_callback, receipt); };
  if (options.progress) {
    callbacks.progress = [progress = std::move(options.progress)](const rns::RequestReceiptRef& receipt) {
      progress(receipt->progress(), receipt->response_size().value_or(0));
    };
  }
  std::optional<double> limit = options.timeout > 0 ? std::optional<double>(options.timeout) : std::nullopt;
  // Absent data is sent as zero bytes, while a present but empty list packs to a map with no
  // entries, so the two stay distinct.
  const rns::Bytes data = options.data ? pack_data(*options.data) : rns::Bytes{};
  link_->request(path, data, std::move(callbacks), limit, clock_());
}

void StackLink::teardown() { link_->close(clock_()); }

bool StackLink::identify(const IdentityPtr& identity) {
  const rns::IdentityRef own = stack_identity(identity);
  // A null or foreign identity unwraps to null and gives false without touching the link.
  return own && link_->identify(*own, clock_());
}

ResponseValue StackReceipt::response() const {
  // Metadata marks a file response, whose bytes are raw and must not be decoded as a MessagePack
  // value.
  if (receipt_->metadata()) {
    rns::Bytes data = receipt_->response();
    return ResponseValue{ResponseValue::Kind::bytes, std::string(data.begin(), data.end())};
  }
  rns::ResponseValue value = rns::response_value(receipt_->response());
  return ResponseValue{kind_of(value.kind), std::move(value.data)};
}

std::optional<FileResponse> StackReceipt::file() const {
  if (std::optional<rns::Bytes> metadata = receipt_->metadata()) {
    return FileResponse{name_in_metadata(*metadata), as_text(receipt_->response())};
  }
  // The older shape: a [name, data] pair, the name as text or bytes.
  const rns::Bytes packed = receipt_->response();
  auto elements = rns::msgpack_array_elements(packed);
  if (!elements || elements->size() != 2) return std::nullopt;
  auto name = rns::msgpack_bytes((*elements)[0], /*accept_str=*/true);
  // Data must be real bytes: ["a.txt", bytes] is a file, but a pair of two texts is not, and
  // response() still reads it as an ordinary value.
  auto data = rns::msgpack_bytes((*elements)[1], /*accept_str=*/false);
  if (!name || !data) return std::nullopt;
  return FileResponse{as_text(*name), as_text(*data)};
}

RequestFailure StackReceipt::failure() const {
  if (receipt_->failure() == rns::RequestReceipt::Failure::too_large) {
    return RequestFailure{RequestFailure::Kind::too_large, receipt_->response_size().value_or(0)};
  }
  return {};
}

}  // namespace meshlark::mesh
