// SHA-256 through libcrypto's low-level functions: the one-shot EVP path of OpenSSL 3 pulls the
// whole provider machinery into a static build, these keep the Windows executable small.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engine/format/digest.h"

#include <openssl/sha.h>

#include <new>

namespace selfpatch {

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256{}), "context storage too small");

namespace {
SHA256_CTX* context(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }
}  // namespace

Sha256::Sha256() { SHA256_Init(new (state_) SHA256_CTX); }

void Sha256::update(const void* data, size_t n) { SHA256_Update(context(state_), data, n); }

Digest Sha256::finish() {
  Digest d;
  SHA256_Final(d.data(), context(state_));
  return d;
}

Digest sha256(const void* data, size_t n) {
  Sha256 h;
  h.update(data, n);
  return h.finish();
}

}  // namespace selfpatch
