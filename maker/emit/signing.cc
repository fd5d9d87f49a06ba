#include "maker/emit/signing.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "engine/format/patch_format.h"
#include "engine/patch/pe_signature.h"

namespace selfpatch {

namespace {

// A certificate entry longer than this is not read for its signer: real ones are a few KiB.
constexpr int64_t MAX_CERTIFICATE_READ = 16 << 20;
constexpr uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct SignersFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // get0: the certificates stay
};

// The subject of the first signer that the SignedData carries the certificate of.
std::string signerOf(const uint8_t* der, size_t n) {
  const unsigned char* p = der;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, long(n)));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return "";
  std::unique_ptr<STACK_OF(X509), SignersFree> signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) < 1) return "";
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out) return "";
  // One line, "CN = ..., O = ...", with UTF-8 kept as it is.
  unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  if (X509_NAME_print_ex(out.get(), X509_get_subject_name(sk_X509_value(signers.get(), 0)), 0,
                         flags) < 0) {
    return "";
  }
  char* text = nullptr;
  long len = BIO_get_mem_data(out.get(), &text);
  return len > 0 ? std::string(text, size_t(len)) : "";
}

}  // namespace

bool readSignature(File& file, int64_t length, SignatureInfo* info) {
  *info = SignatureInfo{};
  CertificateTable table;
  if (!findCertificateTable(file, length, &table)) return true;
  info->present = true;
  info->tableOffset = table.offset;
  info->tableSize = table.size;

  uint8_t head[PE_CERTIFICATE_HEADER_SIZE];
  size_t got = 0;
  if (!file.readAt(table.offset, head, sizeof head, &got)) return false;
  const int64_t entry = int64_t(loadLE(head, 4));
  if (got != sizeof head || loadLE(head + 6, 2) != WIN_CERT_TYPE_PKCS_SIGNED_DATA ||
      entry > MAX_CERTIFICATE_READ) {
    return true;
  }
  std::vector<uint8_t> der(size_t(entry) - PE_CERTIFICATE_HEADER_SIZE);
  if (!file.readAt(table.offset + int64_t(sizeof head), der.data(), der.size(), &got)) {
    return false;
  }
  if (got == der.size()) info->signer = signerOf(der.data(), der.size());
  return true;
}

}  // namespace selfpatch
