// Our links behind the seam (mesh::Link, mesh::RequestReceipt).
//
// A page link is opened through the stack's LinkManager with both callbacks
// in place before the link request goes out, and it closes by itself once it
// has stood idle (the stack's idle_link_timeout). The StackLink is kept alive
// by the callbacks it gives the link, so the app may drop it right after
// opening; the link lets go of it when it closes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "mesh/reticulum.h"
#include "rns/destination.h"
#include "rns/link.h"
#include "rns/link_manager.h"
#include "rns/request_receipt.h"

namespace meshlark::mesh {

// The largest response a page link (a page or source fetch) takes: the whole
// response is held and rendered in memory, and Micron pages are small, so a
// node announcing more is refused rather than given 64 MB.
inline constexpr std::size_t kMaxPageResponseSize = 4 * 1024 * 1024;

class StackLink : public Link, public std::enable_shared_from_this<StackLink> {
 public:
  // Opens a link to `destination` through `manager`; `clock` gives Unix
  // seconds for the requests' timers.
  static std::shared_ptr<StackLink> open(rns::LinkManager& manager, rns::DestinationRef destination,
                                         LinkCallback established, LinkCallback closed, std::function<double()> clock,
                                         std::size_t max_response_size = kMaxPageResponseSize);

  void set_link_established_callback(LinkCallback callback) override;
  void set_link_closed_callback(LinkCallback callback) override;
  // A timeout of 0 or less leaves the link's own request timeout in force.
  void send_request(const std::string& path, RequestOptions options, ReceiptCallback response_callback,
                    ReceiptCallback failed_callback) override;
  void teardown() override;
  bool identify(const IdentityPtr& identity) override;

  // The rns link underneath, for tools that report on it.
  const rns::LinkRef& link() const { return link_; }

 private:
  explicit StackLink(std::function<double()> clock) : clock_(std::move(clock)) {}
  rns::LinkRef link_;
  std::function<double()> clock_;
};

class StackReceipt : public RequestReceipt {
 public:
  explicit StackReceipt(rns::RequestReceiptRef receipt) : receipt_(std::move(receipt)) {}
  // A file response (raw bytes with metadata) reads as bytes; otherwise the
  // response value as rns::response_value() reads it.
  ResponseValue response() const override;
  std::optional<FileResponse> file() const override;
  RequestFailure failure() const override;
  const rns::RequestReceiptRef& receipt() const { return receipt_; }

 private:
  rns::RequestReceiptRef receipt_;
};

}  // namespace meshlark::mesh
