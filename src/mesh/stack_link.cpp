#include "mesh/stack_link.h"

#include "rns/request_codec.h"

namespace meshlark::mesh {

namespace {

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

}  // namespace

std::shared_ptr<StackLink> StackLink::open(rns::LinkManager& manager, rns::DestinationRef destination,
                                           LinkCallback established, LinkCallback closed,
                                           std::function<double()> clock) {
  std::shared_ptr<StackLink> seam(new StackLink(std::move(clock)));
  rns::LinkManager::OpenOptions options;
  options.close_when_idle = true;
  options.max_incoming_resource_size = kMaxPageResponseSize;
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

void StackLink::request(const std::string& path, ReceiptCallback response_callback, ReceiptCallback failed_callback,
                        double timeout) {
  rns::RequestReceipt::Callbacks callbacks;
  callbacks.response = [response_callback](const rns::RequestReceiptRef& receipt) { call(response_callback, receipt); };
  callbacks.failed = [failed_callback](const rns::RequestReceiptRef& receipt) { call(failed_callback, receipt); };
  std::optional<double> limit = timeout > 0 ? std::optional<double>(timeout) : std::nullopt;
  link_->request(path, {}, std::move(callbacks), limit, clock_());
}

ResponseValue StackReceipt::response() const {
  if (receipt_->metadata()) {
    rns::Bytes data = receipt_->response();
    return ResponseValue{ResponseValue::Kind::bytes, std::string(data.begin(), data.end())};
  }
  rns::ResponseValue value = rns::response_value(receipt_->response());
  return ResponseValue{kind_of(value.kind), std::move(value.data)};
}

}  // namespace meshlark::mesh
