#include "rns/link_seam.h"

#include "rns/request_codec.h"

namespace meshlark::rns {

namespace {

Link::LinkCallback adapt(const std::shared_ptr<SeamLink>& seam, mesh::LinkCallback callback) {
  if (!callback) return {};
  return [seam, callback = std::move(callback)](const LinkRef&) { callback(seam); };
}

void call(const mesh::ReceiptCallback& callback, const RequestReceiptRef& receipt) {
  if (callback) callback(std::make_shared<SeamReceipt>(receipt));
}

}  // namespace

std::shared_ptr<SeamLink> SeamLink::open(LinkManager& manager, DestinationRef destination,
                                         mesh::LinkCallback established, mesh::LinkCallback closed,
                                         std::function<double()> clock) {
  std::shared_ptr<SeamLink> seam(new SeamLink(std::move(clock)));
  LinkManager::OpenOptions options;
  options.close_when_idle = true;
  options.max_incoming_resource_size = kMaxPageResponseSize;
  options.setup = [&](const LinkRef& link) {
    seam->link_ = link;
    link->set_established_callback(adapt(seam, std::move(established)));
    link->set_closed_callback(adapt(seam, std::move(closed)));
  };
  manager.open(std::move(destination), std::move(options));
  return seam;
}

void SeamLink::set_link_established_callback(mesh::LinkCallback callback) {
  link_->set_established_callback(adapt(shared_from_this(), std::move(callback)));
}

void SeamLink::set_link_closed_callback(mesh::LinkCallback callback) {
  link_->set_closed_callback(adapt(shared_from_this(), std::move(callback)));
}

void SeamLink::request(const std::string& path, mesh::ReceiptCallback response_callback,
                       mesh::ReceiptCallback failed_callback, double timeout) {
  RequestReceipt::Callbacks callbacks;
  callbacks.response = [response_callback](const RequestReceiptRef& receipt) { call(response_callback, receipt); };
  callbacks.failed = [failed_callback](const RequestReceiptRef& receipt) { call(failed_callback, receipt); };
  std::optional<double> limit = timeout > 0 ? std::optional<double>(timeout) : std::nullopt;
  link_->request(path, {}, std::move(callbacks), limit, clock_());
}

mesh::ResponseValue SeamReceipt::response() const {
  if (receipt_->metadata()) {
    Bytes data = receipt_->response();
    return mesh::ResponseValue{mesh::ResponseValue::Kind::bytes, std::string(data.begin(), data.end())};
  }
  return response_value(receipt_->response());
}

}  // namespace meshlark::rns
