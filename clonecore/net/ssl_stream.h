// SSLStream: VSocket with TLS 1.3 on top and mutual certificate
// authentication against the CA file. Files are read from the config folder
// (by default the folder "config" beside the executable):
//   client: ca_v2.pem, cert_v2.pem, prikey_v2.pem
//   server: ca_v2.pem, cert_data_v2.pem, prikey_data_v2.pem
// Private keys are PEM, encrypted with the pass phrase given to init. The
// pass phrase is never logged and is wiped when the stream goes.
//
// Threads: one thread may read while another writes. Each connection's TLS
// object has a lock that is held only inside the SSL_* calls; the socket is
// non-blocking and waiting for it happens outside the lock. Handshakes give
// up after kHandshakeTimeoutMs. A server goes on accepting while handshakes
// are unfinished, runs up to 16 of them side by side (a newer connection
// pushes the oldest out) and keeps the first that completes.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <string>

#include "vsocket.h"

constexpr int kPassPhraseSize = 100;  // 99 characters and the terminating zero
constexpr int kHandshakeTimeoutMs = 30000;

class SSLStream : public VSocket {
 public:
  SSLStream();
  ~SSLStream() override;

  int init(int type, const char* ip, const char* password, int port) override;
  int write(const char* buffer, int length) override;
  int read(char* buffer, int length) override;
  int readSize(char* buffer, int length) override;
  int connectToServer() override;
  int acceptAside() override;
  int CloseSocket() override;

  // Folder of the certificate and key files, ending in '/'. Defaults to
  // the executable's folder + "config/".
  void setConfigDir(const std::string& folder) { m_configDir = folder; }
  // Shortens the handshake limit (tests).
  void setHandshakeTimeout(int milliseconds) { m_handshakeTimeoutMs = milliseconds; }

  // Loads this side's CA, certificate and key (with `password`) once, as
  // every connection will, and checks that key and certificate match: a
  // start-up check. False with *failure naming the file and the reason.
  bool checkFiles(bool server, const char* password, std::string* failure);

  // Accepts a certificate chain only when every certificate is still valid.
  static int verify_callback(int preverifyOk, X509_STORE_CTX* storeContext);

 private:
  class TlsConnection;
  // Builds the context and the TLS object for socket s; 0 or -1.
  int initSSL(bool server, SOCKET s, std::shared_ptr<TlsConnection>* out);
  // Loads the CA, certificate and key files of one side into ctx and checks
  // that key and certificate match; false (logged, *failure naming the file
  // and the reason) on the first that fails.
  bool loadFiles(SSL_CTX* ctx, bool server, std::string* failure);
  // Keeps a copy of the pass phrase; false (logged) when it is too long.
  bool storePassword(const char* password);
  // Runs the handshake within the time limit; 1 on success, else the last
  // SSL_connect/SSL_accept result with its error in *error.
  int handshake(TlsConnection& conn, bool server, int* error);

  std::atomic<int> m_connected{1};
  const SSL_METHOD* m_method = nullptr;
  char m_password[kPassPhraseSize] = {};
  std::string m_configDir;
  int m_handshakeTimeoutMs = kHandshakeTimeoutMs;
};
