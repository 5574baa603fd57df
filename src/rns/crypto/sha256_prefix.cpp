#include "rns/crypto/sha256_prefix.h"

namespace meshlark::rns::crypto {

namespace {

const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) detail::fail("no digest SHA256");
    return fetched;
  }();
  return md;
}

detail::MdCtxPtr new_ctx() {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) detail::fail("EVP_MD_CTX_new");
  return ctx;
}

detail::MdCtxPtr copy_ctx(const EVP_MD_CTX* from) {
  detail::MdCtxPtr ctx = new_ctx();
  if (EVP_MD_CTX_copy_ex(ctx.get(), from) != 1) detail::fail("EVP_MD_CTX_copy_ex");
  return ctx;
}

}  // namespace

Sha256Prefix::Sha256Prefix() : prefix_(new_ctx()), scratch_(new_ctx()) {
  if (EVP_DigestInit_ex(prefix_.get(), sha256_md(), nullptr) != 1) detail::fail("EVP_DigestInit_ex");
}

Sha256Prefix::Sha256Prefix(ByteView prefix) : Sha256Prefix() { absorb(prefix); }

Sha256Prefix::Sha256Prefix(const Sha256Prefix& other) : prefix_(copy_ctx(other.prefix_.get())), scratch_(new_ctx()) {}

Sha256Prefix& Sha256Prefix::operator=(const Sha256Prefix& other) {
  if (this != &other) {
    prefix_ = copy_ctx(other.prefix_.get());
    scratch_ = new_ctx();
  }
  return *this;
}

void Sha256Prefix::absorb(ByteView more) {
  if (!more.empty() && EVP_DigestUpdate(prefix_.get(), more.data(), more.size()) != 1) {
    detail::fail("EVP_DigestUpdate");
  }
}

void Sha256Prefix::digest(ByteView suffix, Sha256Digest& out) {
  if (EVP_MD_CTX_copy_ex(scratch_.get(), prefix_.get()) != 1) detail::fail("EVP_MD_CTX_copy_ex");
  if (!suffix.empty() && EVP_DigestUpdate(scratch_.get(), suffix.data(), suffix.size()) != 1) {
    detail::fail("EVP_DigestUpdate");
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(scratch_.get(), out.data(), &length) != 1 || length != out.size()) {
    detail::fail("EVP_DigestFinal_ex");
  }
}

Sha256Digest Sha256Prefix::digest(ByteView suffix) {
  Sha256Digest out{};
  digest(suffix, out);
  return out;
}

}  // namespace meshlark::rns::crypto
