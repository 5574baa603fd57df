/*
 * Turns stack destinations into app ones and back; a runtime type check picks out its own
 * wrappers, and null passes through both ways.
 */
#include "mesh/stack_destination.h"

namespace meshlark::mesh {

DestinationPtr wrap_destination(rns::DestinationRef destination) {
  if (!destination) return nullptr;
  return std::make_shared<StackDestination>(std::move(destination));
}

rns::DestinationRef stack_destination(const DestinationPtr& destination) {
  const auto* ours = dynamic_cast<const StackDestination*>(destination.get());
  return ours ? ours->destination() : nullptr;
}

}  // namespace meshlark::mesh
