// A certificate authority with server and client certificates for TLS tests,
// made with the openssl command line (RSA 2048, SHA-256). Every private key is
// PEM, encrypted with AES-256 under `passPhrase`.
#pragma once

#include <string>

namespace clonetest {

struct KeyPair {
  std::string cert;  // PEM certificate file
  std::string key;   // PEM private key file, encrypted
};

struct CertificateSet {
  std::string folder;
  std::string passPhrase;
  std::string caCert;          // the trusted CA
  KeyPair server;              // by the CA, for "localhost", 127.0.0.1 and ::1
  KeyPair client;              // by the CA
  KeyPair expiredServer;       // by the CA, expired in 2021
  KeyPair expiredClient;       // by the CA, expired in 2021
  std::string expiredCaCert;   // a CA that expired in 2021
  KeyPair serverOfExpiredCa;   // valid certificate issued by the expired CA
  std::string foreignCaCert;   // another CA nobody trusts
  KeyPair foreignServer;       // by the foreign CA
  KeyPair foreignClient;       // by the foreign CA
  std::string otherKey;        // a key that matches none of the certificates
};

// Builds the whole set in `folder`.
CertificateSet MakeCertificates(const std::string& folder, const std::string& passPhrase = "test-pass-phrase");

// One set shared by all test programs of this machine user, made once in the
// temporary folder on first use.
const CertificateSet& SharedCertificates();

}  // namespace clonetest
