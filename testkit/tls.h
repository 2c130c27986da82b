// Certificates made at test time, so fake exchanges can speak TLS that the
// system verifies like a real exchange's.
//
// One process-wide test CA signs the leaf certificates; TrustTestCA() writes
// that CA to a temporary file and points SSL_CERT_FILE at it, which is where
// OpenSSL's default trust store looks. Call it before any TLS context exists
// (at the start of a test, before threads that might create one).
#pragma once

#include <string>
#include <vector>

namespace testkit {

// A certificate chain and its private key, PEM encoded.
struct TlsIdentity {
  std::string cert_pem;  // leaf certificate
  std::string key_pem;   // leaf private key
  std::string ca_pem;    // the certificate that signed the leaf
};

// A leaf certificate for the given names (DNS names or IP addresses).
// trusted: signed by the test CA; otherwise by a CA nobody trusts.
TlsIdentity MakeTlsIdentity(const std::vector<std::string>& names = {"localhost", "127.0.0.1"},
                            bool trusted = true);

// The leaf for "localhost" and 127.0.0.1 signed by the test CA, made once.
const TlsIdentity& LocalhostIdentity();

// Makes the test CA the only trusted root of this process (SSL_CERT_FILE).
// Returns the path of the CA file.
std::string TrustTestCA();

}  // namespace testkit
