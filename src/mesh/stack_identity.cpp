/*
 * Carries identities across the seam both ways; the null test keeps StackIdentity from ever
 * wrapping null, which its methods would dereference.
 */
#include "mesh/stack_identity.h"

namespace meshlark::mesh {

IdentityPtr wrap_identity(rns::IdentityRef identity) {
  if (!identity) return nullptr;
  return std::make_shared<StackIdentity>(std::move(identity));
}

rns::IdentityRef stack_identity(const IdentityPtr& identity) {
  const auto* ours = dynamic_cast<const StackIdentity*>(identity.get());
  return ours ? ours->identity() : nullptr;
}

}  // namespace meshlark::mesh
