// Our links behind the app's seam (mesh::Link, mesh::RequestReceipt).
//
// The seam link is kept alive by the callbacks it gives the link, so the app
// may drop it right after opening; the link lets go when it closes, and the
// stack closes seam links that have stood idle (LinkManager's idle timeout).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "mesh/reticulum.h"
#include "rns/link.h"
#include "rns/link_manager.h"

namespace meshlark::rns {

// The largest response a seam link (a page or source fetch) takes: the whole
// response is held and rendered in memory, and Micron pages are small, so a
// node announcing more is refused rather than given 64 MB.
inline constexpr std::size_t kMaxPageResponseSize = 4 * 1024 * 1024;

class SeamLink : public mesh::Link, public std::enable_shared_from_this<SeamLink> {
 public:
  // Opens a link through `manager`, with both callbacks in place before the
  // request goes out.
  static std::shared_ptr<SeamLink> open(LinkManager& manager, DestinationRef destination,
                                        mesh::LinkCallback established, mesh::LinkCallback closed,
                                        std::function<double()> clock);

  void set_link_established_callback(mesh::LinkCallback callback) override;
  void set_link_closed_callback(mesh::LinkCallback callback) override;
  void request(const std::string& path, mesh::ReceiptCallback response_callback, mesh::ReceiptCallback failed_callback,
               double timeout) override;

  const LinkRef& link() const { return link_; }

 private:
  explicit SeamLink(std::function<double()> clock) : clock_(std::move(clock)) {}
  LinkRef link_;
  std::function<double()> clock_;
};

class SeamReceipt : public mesh::RequestReceipt {
 public:
  explicit SeamReceipt(RequestReceiptRef receipt) : receipt_(std::move(receipt)) {}
  // A file response (raw bytes with metadata) reads as bytes; otherwise the
  // response value as response_value() maps it.
  mesh::ResponseValue response() const override;
  const RequestReceiptRef& receipt() const { return receipt_; }

 private:
  RequestReceiptRef receipt_;
};

}  // namespace meshlark::rns
