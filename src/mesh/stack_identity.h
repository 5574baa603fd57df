// Our stack's identities behind the seam (mesh::Identity).
//
// Every identity the adapters hand the app wraps an rns::Identity; an
// identity the app hands back maps to the rns identity it wraps. An identity
// from anywhere else (a test's stand-in) maps to nothing, and the adapter
// that got it refuses it as "not made by this stack".
#pragma once

#include "mesh/reticulum.h"
#include "rns/identity.h"

namespace meshlark::mesh {

class StackIdentity : public Identity {
 public:
  // `identity` is never null.
  explicit StackIdentity(rns::IdentityRef identity) : identity_(std::move(identity)) {}

  Bytes hash() const override { return identity_->hash(); }
  bool validate(const Bytes& signature, const Bytes& message) const override {
    return identity_->verify(signature, message);
  }

  const rns::IdentityRef& identity() const { return identity_; }

 private:
  rns::IdentityRef identity_;
};

// The app's view of `identity`; null for null.
IdentityPtr wrap_identity(rns::IdentityRef identity);
// The rns identity behind `identity`; null for null or an identity not made by these adapters.
rns::IdentityRef stack_identity(const IdentityPtr& identity);

}  // namespace meshlark::mesh
