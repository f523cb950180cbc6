/*
 * Explains why a connection to a receiver fails, as a sentence for the user, or returns an empty
 * string when it finds no cause or cannot connect. DiagnoseReceiverTls loads the CA, client
 * certificate and key from configDir into a client context and reports any that fails to load. It
 * then connects and attempts a handshake, reading the verify result and the OpenSSL error queue to
 * tell plain-mode receivers, rejected certificates and silent closes apart. DiagnoseReceiverPlain
 * checks whether a receiver expected in plain mode answers in TLS. Once connected, both clear the
 * error queue and free the SSL object before closing the socket.
 */
#include "tls_diagnosis.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace {

// Deleters so that the context and the connection are freed on every return.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Hands OpenSSL the pass phrase pointed to by userdata. A phrase longer than the buffer yields 0,
// meaning no phrase, and the key load then fails.
int PassPhraseCallback(char* buffer, int size, int, void* userdata) {
  const auto* phrase = static_cast<const std::string*>(userdata);
  const int length = static_cast<int>(phrase->size());
  if (length > size) return 0;
  std::memcpy(buffer, phrase->data(), static_cast<size_t>(length));
  return length;
}

// A connected TCP socket with send and receive timeouts, or -1.
int Connect(const std::string& address, int port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries each resolved address until one connects; a failed socket or connect moves on. The
  // result is -1 when none succeeds or the name does not resolve.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // The limit applies to each later read and write, so it bounds each step of the handshake. For
    // example, 2500 ms gives 2 s and 500000 µs.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Whether a PEM key file holds an encrypted key (PKCS#8 "ENCRYPTED PRIVATE
// KEY" or a traditional key with "Proc-Type: 4,ENCRYPTED"); its first 4 KiB
// are read.
bool KeyFileIsEncrypted(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A missing or unreadable file reads 0 bytes and counts as not encrypted.
  head.resize(static_cast<size_t>(in.gcount()));
  return head.find("ENCRYPTED") != std::string::npos;
}

// The last queued OpenSSL error's reason, or empty; its code in *code.
std::string LastReason(unsigned long* code = nullptr) {
  unsigned long last = 0;
  // Drains the whole queue and keeps the last entry, so the queue is empty afterwards and a second
  // call returns empty.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) last = e;
  if (code != nullptr) *code = last;
  const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
  return reason != nullptr ? reason : "";
}

// The peer's first bytes are no TLS record: a receiver in plain mode, whose
// first status message is not one.
bool NotTls(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER;
}

}  // namespace

std::string DiagnoseReceiverTls(const std::string& address, int port, const std::string& configDir,
                                const std::string& passPhrase, int timeoutMs) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "";
  const std::string ca = configDir + "/ca_v2.pem";
  const std::string cert = configDir + "/cert_v2.pem";
  const std::string key = configDir + "/prikey_v2.pem";
  if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
    return "the CA file " + ca + " cannot be loaded (" + LastReason() + ")";
  }
  if (SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1) {
    return "the client certificate " + cert + " cannot be loaded (" + LastReason() + ")";
  }
  std::string phrase = passPhrase;
  // The callback reads a local copy, which is zeroed once the key load is done, whatever its
  // result.
  SSL_CTX_set_default_passwd_cb(ctx.get(), PassPhraseCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &phrase);
  const bool keyLoaded = SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) == 1;
  std::fill(phrase.begin(), phrase.end(), '\0');
  if (!keyLoaded) {
    const std::string reason = LastReason();
    // Checked before encryption, so a key that does not match the certificate is reported as a
    // mismatch rather than as a pass phrase problem.
    if (reason.find("mismatch") != std::string::npos) {
      return "the client key " + key + " does not belong to the certificate " + cert;
    }
    if (KeyFileIsEncrypted(key)) {
      return passPhrase.empty()
                 ? "no pass phrase was given for the client key " + key + " (--pass-file or --pass-stdin)"
                 : "the pass phrase does not unlock the client key " + key + " (wrong pass phrase?)";
    }
    return "the client key " + key + " cannot be loaded (" + reason + ")";
  }
  // The receiver's certificate is checked against the loaded CA; a failed check ends the
  // handshake, and the verify result names why.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  const int fd = Connect(address, port, timeoutMs);
  if (fd < 0) return "";
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  std::string cause;
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
    const int connected = SSL_connect(ssl.get());
    if (connected != 1) {
      // SSL_get_error consults the error queue, so it and the verify result are read before
      // LastReason empties the queue.
      const int sslError = SSL_get_error(ssl.get(), connected);
      const long verified = SSL_get_verify_result(ssl.get());
      unsigned long code = 0;
      const std::string reason = LastReason(&code);
      // The order matters. A plain-mode peer is recognised first, then a certificate the CA
      // rejects, then an alert from the receiver, then a close without a reason; anything else
      // leaves cause empty.
      if (NotTls(code)) {
        cause = "the receiver does not speak TLS: it runs in plain TCP mode (-p); run this pass without --encrypt";
      } else if (verified != X509_V_OK) {
        cause = "the receiver's certificate is not accepted by the CA in " + ca + " (" +
                X509_verify_cert_error_string(verified) + ")";
      } else if (reason.find("alert") != std::string::npos) {
        cause = "the receiver refused this client's certificate (" + reason + ")";
      } else if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN ||
                 ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        cause = "the receiver closed the connection during the TLS handshake without saying why (its log may tell)";
      }
    } else {
      // TLS 1.3: the receiver judges the client's certificate after the
      // client finished; a refusal arrives as an alert on the first read.
      char byte = 0;
      // Blocks up to the receive timeout. A receiver that sends data, or a timeout without an
      // alert, leaves cause empty.
      if (SSL_read(ssl.get(), &byte, 1) <= 0) {
        const std::string reason = LastReason();
        if (reason.find("alert") != std::string::npos) {
          cause = "the receiver refused this client's certificate (" + reason + ")";
        }
      }
    }
  }
  ERR_clear_error();
  // SSL_set_fd does not hand the socket over to the SSL object, so the object is freed first and
  // the descriptor is closed separately.
  ssl.reset();
  close(fd);
  return cause;
}

std::string DiagnoseReceiverPlain(const std::string& address, int port, int timeoutMs) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "";
  // No client certificate and no verification, since only whether the peer answers in TLS matters.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const int fd = Connect(address, port, timeoutMs);
  if (fd < 0) return "";
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  bool tls = false;
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
    // A TLS receiver completes the handshake (it judges the missing client
    // certificate afterwards) or refuses it with an alert, a TLS record too.
    tls = SSL_connect(ssl.get()) == 1 || LastReason().find("alert") != std::string::npos;
  }
  ERR_clear_error();
  ssl.reset();
  close(fd);
  return tls ? "the receiver speaks TLS: it runs in TLS mode (-e); run this pass with --encrypt" : "";
}
