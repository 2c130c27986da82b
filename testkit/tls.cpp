// Test certificates through OpenSSL: EC P-256 keys, a CA and leaves it signs.
#include "testkit/tls.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace testkit {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

struct Authority {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
};

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testkit tls: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool IsIp(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Signs a certificate for `key`; a null issuer makes it self-signed.
CertPtr NewCert(EVP_PKEY* key, const std::string& common_name, const Authority* issuer, bool ca,
                const std::vector<std::string>& names) {
  static long serial = 1;
  CertPtr cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  AddExtension(x, issuer_cert, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
    AddExtension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
    std::string alt;
    for (const auto& n : names) {
      if (!alt.empty()) alt += ",";
      alt += (IsIp(n) ? "IP:" : "DNS:") + n;
    }
    if (!alt.empty()) AddExtension(x, issuer_cert, NID_subject_alt_name, alt);
  }
  Check(X509_sign(x, issuer ? issuer->key.get() : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

std::string ToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

Authority MakeAuthority(const std::string& name) {
  Authority a;
  a.key = NewKey();
  a.cert = NewCert(a.key.get(), name, nullptr, true, {});
  return a;
}

// Both authorities live for the whole process; the lock guards their lazy
// creation and the serial counter.
std::mutex authority_lock;

const Authority& TestAuthority() {
  static Authority a = MakeAuthority("tarnwell test CA");
  return a;
}

const Authority& StrangerAuthority() {
  static Authority a = MakeAuthority("untrusted test CA");
  return a;
}

}  // namespace

TlsIdentity MakeTlsIdentity(const std::vector<std::string>& names, bool trusted) {
  std::lock_guard<std::mutex> lock(authority_lock);
  const Authority& ca = trusted ? TestAuthority() : StrangerAuthority();
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), names.empty() ? "test" : names.front(), &ca, false, names);
  return TlsIdentity{ToPem(cert.get()), ToPem(key.get()), ToPem(ca.cert.get())};
}

const TlsIdentity& LocalhostIdentity() {
  static const TlsIdentity identity = MakeTlsIdentity();
  return identity;
}

std::string TrustTestCA() {
  // The file lives as long as the process and is removed at exit.
  struct TempFile {
    TempFile() {
      std::string pem = LocalhostIdentity().ca_pem;
      char name[] = "/tmp/tarnwell-test-ca-XXXXXX";
      int fd = mkstemp(name);
      Check(fd >= 0, "temp file");
      Check(write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()), "write CA");
      close(fd);
      path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
  };
  static const TempFile file;
  setenv("SSL_CERT_FILE", file.path.c_str(), 1);
  return file.path;
}

}  // namespace testkit
