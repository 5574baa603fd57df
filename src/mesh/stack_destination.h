// Our stack's destinations behind the seam (mesh::Destination).
//
// As with identities, each destination the adapters hand the app wraps an
// rns::Destination, and one handed back maps to the destination it wraps;
// a destination from anywhere else maps to nothing.
#pragma once

#include "mesh/reticulum.h"
#include "rns/destination.h"

namespace meshlark::mesh {

class StackDestination : public Destination {
 public:
  // `destination` is never null.
  explicit StackDestination(rns::DestinationRef destination) : destination_(std::move(destination)) {}

  Bytes hash() const override { return destination_->hash(); }

  const rns::DestinationRef& destination() const { return destination_; }

 private:
  rns::DestinationRef destination_;
};

// The app's view of `destination`; null for null.
DestinationPtr wrap_destination(rns::DestinationRef destination);
// The rns destination behind `destination`; null for null or a destination not made by these adapters.
rns::DestinationRef stack_destination(const DestinationPtr& destination);

}  // namespace meshlark::mesh
