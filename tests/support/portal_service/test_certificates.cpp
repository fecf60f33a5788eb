/*
 * Builds a throwaway certificate authority with OpenSSL. The constructor makes a temporary folder,
 * generates a P-256 key and a self-signed CA certificate, and then a second key whose localhost
 * certificate that CA signs. pem turns each certificate or key into text through a memory BIO,
 * write stores it, and the key file's permissions are narrowed to its owner. Owned wraps each
 * OpenSSL object so that a throw from check still frees it, and the destructor removes the folder
 * again.
 */
#include "test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace harbrix {
namespace {

// One deleter for the four OpenSSL types, chosen by overload, so that Owned<T> works for each of
// them.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Turns a failed OpenSSL or file step into std::runtime_error naming that step, which the
// constructor lets propagate.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Owned<EVP_PKEY> newKey() {
  // EC key on the P-256 curve; a null result means generation failed.
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Names issuer and subject so that values such as hash and keyid can be computed from their
  // keys; nodb means no config database, so values must be literal.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension != nullptr, "extension");
  // -1 appends the extension after any already present.
  check(X509_add_ext(cert, extension.get(), -1) == 1, "add extension");
}

Owned<X509> newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                           EVP_PKEY* issuerKey) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "certificate");
  // Value 2 means X.509 version 3, which the extensions below require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 128-bit serial positive, since ASN.1 integers are signed.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())),
        "serial number");
  BN_free(number);
  // Valid from an hour ago until a week from now, so a small clock difference does not make it not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Harbrix tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A null issuer means self-signed: the certificate names itself as issuer and signs with its own
  // key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  // Comes after set_pubkey because hash is computed over this certificate's public key.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // keyid:always copies the issuer's subject key identifier, which the CA gets when it is made.
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signs with the issuer's key, or with the certificate's own key when it is self-signed.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // The data pointer points into the BIO, so the bytes are copied into the string before the BIO
  // is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void write(const std::string& path, const std::string& text) {
  // Truncates any existing file; the stream state afterwards shows whether both the open and the
  // write succeeded.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out), "write file");
}

}  // namespace

TestCertificates::TestCertificates() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only
  // permissions.
  std::string pattern = (std::filesystem::temp_directory_path() / "harbrix-portal-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  folder_ = pattern;

  const Owned<EVP_PKEY> caKey = newKey();
  // The CA comes first because the server certificate takes its issuer name and authority key
  // identifier from it.
  const Owned<X509> ca = newCertificate(caKey.get(), "Harbrix Test CA", nullptr, nullptr);
  const Owned<EVP_PKEY> serverKey = newKey();
  const Owned<X509> server = newCertificate(serverKey.get(), "localhost", ca.get(), caKey.get());

  caPem_ = pem(ca.get());
  write(caPath(), caPem_);
  write(certificatePath(), pem(server.get()));
  write(keyPath(), pem(serverKey.get()));
  // Leaves the private key readable and writable by its owner alone.
  std::filesystem::permissions(
      keyPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TestCertificates::~TestCertificates() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace harbrix
