// The floor under Meshlark's start-up time and idle memory: a C++ program
// that only does what every Reticulum client must do with OpenSSL 3 (an
// Ed25519 and an X25519 key, SHA-256, AES-256-CBC, HMAC and HKDF), prints
// "ready" and idles until interrupted. OpenSSL 3 loads its default provider
// at the first algorithm fetch, which alone touches a few megabytes.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

bool exercise_primitives() {
  EVP_PKEY* signing = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* exchange = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  bool ok = signing != nullptr && exchange != nullptr &&
            EVP_Digest("abc", 3, digest, &digest_size, EVP_sha256(), nullptr) == 1;

  unsigned char key[32] = {1}, iv[16] = {2}, out[64];
  int written = 0;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  ok = ok && cipher != nullptr && EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
       EVP_EncryptUpdate(cipher, out, &written, digest, 32) == 1;
  EVP_CIPHER_CTX_free(cipher);

  unsigned int mac_size = 0;
  ok = ok && HMAC(EVP_sha256(), key, sizeof key, digest, 32, out, &mac_size) != nullptr;

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kdf_ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  char sha256[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", sha256, 0),
                         OSSL_PARAM_construct_octet_string("key", key, sizeof key), OSSL_PARAM_construct_end()};
  ok = ok && kdf_ctx != nullptr && EVP_KDF_derive(kdf_ctx, out, 64, params) == 1;
  EVP_KDF_CTX_free(kdf_ctx);
  EVP_KDF_free(kdf);

  ok = ok && RAND_bytes(out, 16) == 1;
  EVP_PKEY_free(signing);
  EVP_PKEY_free(exchange);
  return ok;
}

}  // namespace

int main() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (!exercise_primitives()) {
    std::fputs("OpenSSL primitives failed\n", stderr);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  while (!stopping) ::pause();
  return 0;
}
