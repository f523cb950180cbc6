#include "ssl_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "log_writer.h"
#include "module_folder.h"
#include "system_info.h"

namespace {

constexpr const char* kCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384:TLS_AES_256_GCM_SHA384";
constexpr const char* kCaFile = "ca_v2.pem";
constexpr const char* kClientCertFile = "cert_v2.pem";
constexpr const char* kClientKeyFile = "prikey_v2.pem";
constexpr const char* kServerCertFile = "cert_data_v2.pem";
constexpr const char* kServerKeyFile = "prikey_data_v2.pem";
constexpr int kPollSliceMs = 1000;
// A server keeps at most this many handshakes going at once while it waits
// for one to complete; a newer connection pushes the oldest out. Peers that
// stall their handshakes therefore cannot keep an engine from being served.
constexpr size_t kMaxPendingHandshakes = 16;
// How often a server waiting for handshakes looks at its sockets.
constexpr int kHandshakePollMs = 100;
// Received records are read ahead into a buffer of this size: one receive
// takes several records instead of one receive for each record's header and
// another for its body. It is kept small enough that the records received
// are still in the processor's cache when they are decrypted and copied out.
constexpr size_t kReadAheadBufferSize = 64 * 1024;

// A socket BIO over Winsock's send and recv, so that writing to a closed
// peer fails instead of raising a signal in the host process (the library's
// own socket BIO writes with the C library's write where signals exist).
struct SocketBioState {
  SOCKET socket;
  bool eof;
};

// Whether the last socket call only has to be tried again.
bool Retry() {
  const int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

int BioWrite(BIO* bio, const char* in, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int n = send(state->socket, in, length, 0);
  if (n == SOCKET_ERROR && Retry()) BIO_set_retry_write(bio);
  return n;
}

int BioRead(BIO* bio, char* out, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int n = recv(state->socket, out, length, 0);
  if (n == 0) state->eof = true;
  if (n == SOCKET_ERROR && Retry()) BIO_set_retry_read(bio);
  return n;
}

int BioPuts(BIO* bio, const char* text) { return BioWrite(bio, text, static_cast<int>(strlen(text))); }

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state && state->eof ? 1 : 0;
    case BIO_C_GET_FD:
      return state ? static_cast<long>(state->socket) : -1;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

int BioDestroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosignal socket");
    if (!m) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

BIO* NewSocketBio(SOCKET s) {
  const BIO_METHOD* method = NoSignalSocketMethod();
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  BIO_set_data(bio, new SocketBioState{s, false});
  BIO_set_init(bio, 1);
  return bio;
}

// The first (deepest) error of the TLS library's queue in words (the queue
// is left as it is): a system error's text, or the library's reason.
std::string ErrorReason() {
  const unsigned long err = ERR_peek_error();
  std::string reason;
  if (err == 0) {
    reason = "unknown error";
  } else if (ERR_SYSTEM_ERROR(err)) {
    reason = std::strerror(ERR_GET_REASON(err));
  } else if (const char* text = ERR_reason_error_string(err)) {
    reason = text;
  } else {
    reason = "error " + std::to_string(err);
  }
  return reason;
}

// Whether the queue holds the library's verdict that a key does not belong
// to the certificate loaded before it.
bool KeyMismatchQueued() {
  for (const unsigned long err : {ERR_peek_error(), ERR_peek_last_error()}) {
    if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH) return true;
  }
  return false;
}

bool SetNonBlocking(SOCKET s) {
  u_long nonBlocking = 1;
  return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

// Waits until the socket is ready for what the TLS call asked for, at most
// `ms` milliseconds.
void WaitForSocket(SOCKET s, int sslError, int ms) {
  WSAPOLLFD p{s, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  WSAPoll(&p, 1, ms);
}

}  // namespace

// One TLS connection: its socket, context and TLS object. The lock is held
// only inside SSL_* calls on this connection.
class SSLStream::TlsConnection : public StreamConnection {
 public:
  TlsConnection(SOCKET s, SSL_CTX* ctx) : StreamConnection(s), m_ctx(ctx) {}
  ~TlsConnection() override {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
  }

  // Runs `call` on the TLS object once; its result with its SSL error in
  // *error.
  template <typename Call>
  int Try(Call call, int* error) {
    std::lock_guard<std::mutex> hold(m_lock);
    ERR_clear_error();
    const int ret = call(m_ssl);
    *error = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, ret);
    return ret;
  }

  // Runs `call` on the TLS object until it completes, fails, the connection
  // is closed here or the deadline passes (0: none). Returns the call's
  // result with its SSL error in *error.
  template <typename Call>
  int Run(Call call, int* error, std::chrono::steady_clock::time_point deadline = {}) {
    using Clock = std::chrono::steady_clock;
    while (true) {
      int err;
      const int ret = Try(call, &err);
      const bool wants = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      if (!wants || closing()) {
        *error = wants ? SSL_ERROR_SYSCALL : err;
        return wants ? -1 : ret;
      }
      int wait = kPollSliceMs;
      if (deadline != Clock::time_point{}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          *error = err;
          return ret;
        }
        wait = static_cast<int>(std::min<long long>(left, kPollSliceMs));
      }
      WaitForSocket(fd(), err, wait);
    }
  }

  SSL_CTX* m_ctx;
  SSL* m_ssl = nullptr;

 private:
  std::mutex m_lock;
};

SSLStream::SSLStream() {
  const std::string exeDir = HostProgramFolder();
  if (!exeDir.empty()) m_configDir = exeDir + "config/";
}

SSLStream::~SSLStream() { OPENSSL_cleanse(m_password, sizeof(m_password)); }

int SSLStream::init(int type, const char* ip, const char* password, int port) {
  LOG_INFO("Initialize SSLStream");
  storeEndpoint(type, ip, port);
  if (!storePassword(password)) {
    LOG_ERROR("Initialized SSLStream failed.");
    return -1;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  m_method = TLS_method();
  if (!m_method) {
    LOG_ERROR("VSOCKET_TYPE:%d, TLSv1_2 m_method error", type);
    return -1;
  }
  if (type == VSOCKET_TYPE_CLIENT) return connectToServer();
  if (type == VSOCKET_TYPE_SERVER) return initServer();
  LOG_ERROR("Unknown socket type[%d]", type);
  LOG_ERROR("Initialized SSLStream failed.");
  return -1;
}

bool SSLStream::storePassword(const char* password) {
  if (!password) return true;
  const size_t length = strnlen(password, kPassPhraseSize);
  if (length >= kPassPhraseSize) {
    LOG_ERROR("The private key pass phrase is longer than %d characters; refused.", kPassPhraseSize - 1);
    return false;
  }
  OPENSSL_cleanse(m_password, sizeof(m_password));
  memcpy(m_password, password, length);
  return true;
}

bool SSLStream::checkFiles(bool server, const char* password, std::string* failure) {
  if (!storePassword(password)) {
    *failure = "the private key pass phrase is longer than " + std::to_string(kPassPhraseSize - 1) + " characters";
    return false;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (m_configDir.empty()) {
    *failure = "the program's folder cannot be found";
    return false;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) {
    *failure = "a TLS context cannot be made: " + ErrorReason();
    return false;
  }
  const bool loaded = loadFiles(ctx, server, failure);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return loaded;
}

int SSLStream::verify_callback(int preverifyOk, X509_STORE_CTX* storeContext) {
  if (preverifyOk == 0) {
    LOG_ERROR("Last verify cert fail.");
    return 0;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(storeContext);
  if (!chain) {
    LOG_ERROR("get X509_STORE_CTX_get1_chain fail.");
    return 0;
  }
  int ok = 1;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    // Later than now: 1. Earlier: -1. Not comparable: 0.
    if (X509_cmp_current_time(X509_get0_notAfter(sk_X509_value(chain, i))) <= 0) {
      LOG_ERROR("Expired Certificate.");
      ok = 0;
      break;
    }
  }
  sk_X509_pop_free(chain, X509_free);
  return ok;
}

int SSLStream::initSSL(bool server, SOCKET s, std::shared_ptr<TlsConnection>* out) {
  LOG_INFO("Initialize ssl for %s", server ? "server" : "client");
  SSL_CTX* ctx = SSL_CTX_new(m_method ? m_method : TLS_method());
  if (!ctx) {
    LOG_ERROR("SSL_CTX_new error");
    closesocket(s);
    return -1;
  }
  // From here the connection object owns the context and frees it.
  auto conn = std::make_shared<TlsConnection>(s, ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBufferSize);
  SSL_CTX_set_cipher_list(ctx, kCipherList);
  if (m_configDir.empty()) {
    LOG_INFO("get current dir failed.");
    conn->Shutdown();
    return -1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  LOG_INFO("SSL_CTX_set_verify OK");
  // The connection owns the socket: on failure it is closed with it.
  std::string failure;
  if (!loadFiles(ctx, server, &failure)) {
    conn->Shutdown();
    return -1;
  }
  conn->m_ssl = SSL_new(ctx);
  BIO* bio = conn->m_ssl ? NewSocketBio(s) : nullptr;
  if (!bio || !SetNonBlocking(s)) {
    BIO_free(bio);
    LOG_ERROR("SSL_set_fd error, socket=%d", static_cast<int>(s));
    conn->Shutdown();
    return -1;
  }
  SSL_set_bio(conn->m_ssl, bio, bio);
  *out = std::move(conn);
  return 0;
}

bool SSLStream::loadFiles(SSL_CTX* ctx, bool server, std::string* failure) {
  const std::string caFile = m_configDir + kCaFile;
  const std::string certFile = m_configDir + (server ? kServerCertFile : kClientCertFile);
  const std::string keyFile = m_configDir + (server ? kServerKeyFile : kClientKeyFile);
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    LOG_ERROR("SSL_CTX_load_verify_locations %s error: %d", caFile.c_str(), static_cast<int>(ERR_peek_error()));
    *failure = caFile + ": " + ErrorReason();
    return false;
  }
  LOG_INFO("SSL_CTX_load_verify_locations OK.");
  if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    LOG_ERROR("SSL_CTX_use_certificate_file %s error: %d", certFile.c_str(), static_cast<int>(ERR_peek_error()));
    *failure = certFile + ": " + ErrorReason();
    return false;
  }
  LOG_INFO("SSL_CTX_use_certificate_file OK.");
  // The default pass-phrase callback answers with this buffer; it is never
  // null, so OpenSSL never asks on the terminal.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, m_password);
  const int keyOk = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
  static char kNoPassPhrase[] = "";
  SSL_CTX_set_default_passwd_cb_userdata(ctx, kNoPassPhrase);
  if (keyOk != 1) {
    const unsigned long err = ERR_peek_last_error();
    char text[256];
    ERR_error_string_n(err, text, sizeof(text));
    LOG_ERROR("SSL_CTX_use_PrivateKey_file %s error=%d", keyFile.c_str(), static_cast<int>(err));
    LOG_ERROR("%s", text);
    *failure = KeyMismatchQueued() ? keyFile + ": the private key does not match the certificate " + certFile
                                   : keyFile + ": " + ErrorReason();
    return false;
  }
  LOG_INFO("SSL_CTX_use_PrivateKey_file OK.");
  if (SSL_CTX_check_private_key(ctx) != 1) {
    LOG_ERROR("SSL_CTX_check_private_key error=%d", static_cast<int>(ERR_peek_error()));
    LOG_ERROR("Private key does not match the certificate public key");
    *failure = keyFile + ": the private key does not match the certificate " + certFile;
    return false;
  }
  LOG_INFO("SSL_CTX_check_private_key OK");
  return true;
}

int SSLStream::handshake(TlsConnection& conn, bool server, int* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_handshakeTimeoutMs);
  return conn.Run([server](SSL* ssl) { return server ? SSL_accept(ssl) : SSL_connect(ssl); }, error, deadline);
}

int SSLStream::connectToServer() {
  m_connected.store(0);
  CloseSocket();
  const SOCKET s = connectSocket("SSLStream");
  if (s == INVALID_SOCKET) return -1;
  LOG_INFO("Connect success connectResult=%d", 0);
  std::shared_ptr<TlsConnection> conn;
  const int ret = initSSL(false, s, &conn);
  if (ret != 0) {
    LOG_ERROR("initSSL error, iRet=%d", ret);
    return -1;
  }
  int error = 0;
  setConnecting(conn->fd());
  const int hs = handshake(*conn, false, &error);
  const bool ended = !setConnecting(INVALID_SOCKET);
  if (ended) LOG_ERROR("SSLStream: the handshake was ended locally");
  if (hs != 1 || ended) {
    LOG_ERROR("SSL_connect error:iRet=%d, error=%d", hs, error);
    conn->Shutdown();
    return -1;
  }
  LOG_INFO("SSL_connect success iRet=%d", hs);
  const long verified = SSL_get_verify_result(conn->m_ssl);
  if (verified != X509_V_OK) {
    LOG_INFO("SSL_get_verify_result failed ret=%ld", verified);
    conn->Shutdown();
    return -1;
  }
  LOG_INFO("SSL_get_verify_result success iRet=%ld", verified);
  // Published only now, so that a reading thread never enters a TLS object
  // whose handshake is still running.
  setConnection(conn);
  m_connected.store(1);
  return 0;
}

// Each handshake has its own time limit from its accept; they go on side by
// side, and the first that completes is kept aside.
int SSLStream::acceptAside() {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::shared_ptr<TlsConnection> conn;
    Clock::time_point deadline;
    int want = SSL_ERROR_WANT_READ;
  };
  std::deque<Pending> pending;
  // False when no connection could be taken (logged).
  const auto acceptOne = [&] {
    LOG_INFO("Waiting for connection from client.");
    const SOCKET s = acceptSocket();
    if (s == INVALID_SOCKET) {
      LOG_ERROR("Failed to accept a new socket connection with the error code %d", WSAGetLastError());
      return false;
    }
    LOG_INFO("Accepted a new socket connection successfully.");
    std::shared_ptr<TlsConnection> conn;
    const int ret = initSSL(true, s, &conn);
    if (ret != 0) {
      LOG_ERROR("initSSL error, iRet=%d", ret);
      return false;
    }
    if (pending.size() == kMaxPendingHandshakes) {
      LOG_ERROR("%u handshakes are unfinished: the oldest is dropped", static_cast<unsigned>(pending.size()));
      pending.front().conn->Shutdown();
      pending.pop_front();
    }
    pending.push_back({conn, Clock::now() + std::chrono::milliseconds(m_handshakeTimeoutMs)});
    return true;
  };
  // After a failed accept (no descriptors, say) the listening socket is
  // left alone for the rest of this call: it would wake the wait at once.
  bool accepting = acceptOne();
  while (!pending.empty()) {
    for (auto it = pending.begin(); it != pending.end();) {
      int error = 0;
      const int ret = it->conn->Try([](SSL* ssl) { return SSL_accept(ssl); }, &error);
      if (ret == 1) {
        std::shared_ptr<TlsConnection> done = it->conn;
        pending.erase(it);
        for (auto& other : pending) other.conn->Shutdown();
        setAccepted(done);
        LOG_INFO("Accepted a ssl socket connection successfully.");
        return 1;
      }
      const bool wants = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
      if (!wants || Clock::now() >= it->deadline) {
        LOG_ERROR("Failed to accept ssl socket connection with return value %d and error:%d", ret, error);
        it->conn->Shutdown();
        it = pending.erase(it);
        continue;
      }
      it->want = error;
      ++it;
    }
    if (pending.empty()) break;
    // Wait for a pending handshake's socket or a newer connection.
    std::vector<WSAPOLLFD> sockets;
    for (const auto& p : pending) {
      sockets.push_back({p.conn->fd(), static_cast<short>(p.want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0});
    }
    if (accepting) sockets.push_back({m_listenSocket, POLLIN, 0});
    WSAPoll(sockets.data(), static_cast<ULONG>(sockets.size()), kHandshakePollMs);
    if (accepting && (sockets.back().revents & POLLIN) != 0) accepting = acceptOne();
  }
  return 0;
}

int SSLStream::CloseSocket() {
  endConnecting();
  std::shared_ptr<StreamConnection> old = takeConnection();
  if (!old) return 0;
  auto* conn = static_cast<TlsConnection*>(old.get());
  if (m_type == VSOCKET_TYPE_CLIENT && conn->m_ssl) {
    // Sends close-notify so that the receiver sees an orderly end. One
    // attempt: it does not wait for the peer's answer.
    int error = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollSliceMs);
    const int ret = conn->Run([](SSL* ssl) { return SSL_shutdown(ssl); }, &error, deadline);
    if (ret != 1) LOG_ERROR("SSL_shutdown error: ret=%d, error=%d", ret, error);
  }
  conn->Shutdown();
  return 0;
}

int SSLStream::write(const char* buffer, int length) {
  if (m_connected.load() == 0) {
    LOG_ERROR("connect error %d", 0);
    return -1;
  }
  if (length == 0) return 0;
  if (!buffer || length < 0) return -1;
  const std::shared_ptr<StreamConnection> base = connection();
  if (!base) {
    LOG_ERROR("Socket is invalid");
    return -1;
  }
  auto& conn = static_cast<TlsConnection&>(*base);
  int done = 0;
  while (done < length) {
    const int chunk = std::min(kSocketChunkSize, length - done);
    const char* p = buffer + done;
    int error = 0;
    const int n = conn.Run([p, chunk](SSL* ssl) { return SSL_write(ssl, p, chunk); }, &error);
    if (n <= 0) {
      if (error == SSL_ERROR_ZERO_RETURN) {
        LOG_ERROR("SSL_write:SSL link peer close!err: SSL_ERROR_ZERO_RETURN");
        return 0;
      }
      LOG_ERROR("SSL_write error %d", error);
      return -1;
    }
    done += n;
  }
  return length;
}

int SSLStream::read(char* buffer, int length) {
  if (m_connected.load() == 0) {
    LOG_ERROR("connect error %d", 0);
    return -1;
  }
  if (length == 0) return 0;
  if (!buffer || length < 0) return -1;
  const std::shared_ptr<StreamConnection> base = connection();
  if (!base) {
    LOG_ERROR("Socket is invalid");
    return -1;
  }
  auto& conn = static_cast<TlsConnection&>(*base);
  int done = 0;
  while (done < length) {
    char* p = buffer + done;
    const int want = length - done;
    int error = 0;
    const int n = conn.Run([p, want](SSL* ssl) { return SSL_read(ssl, p, want); }, &error);
    if (n > 0) {
      done += n;
      continue;
    }
    if (conn.closing()) {
      LOG_ERROR("SSL_read error: %d (connection closed locally)", error);
      return -1;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      LOG_ERROR("SSL link peer close!err: SSL_ERROR_ZERO_RETURN");
      return 0;
    }
    LOG_ERROR("SSL_read error: %d", error);
    return -1;
  }
  return length;
}

int SSLStream::readSize(char* buffer, int length) {
  if (m_connected.load() == 0) {
    LOG_ERROR("connect error %d", 0);
    return -1;
  }
  const std::shared_ptr<StreamConnection> base = connection();
  if (!base) {
    LOG_ERROR("Socket is invalid");
    return 0;
  }
  if (!buffer || length <= 0) return length == 0 ? 0 : -1;
  memset(buffer, 0, static_cast<size_t>(length));
  auto& conn = static_cast<TlsConnection&>(*base);
  int error = 0;
  const int n = conn.Run([buffer, length](SSL* ssl) { return SSL_read(ssl, buffer, length); }, &error);
  if (n > 0) return n;
  if (error == SSL_ERROR_ZERO_RETURN) {
    LOG_ERROR("SSL link peer close!err: SSL_ERROR_ZERO_RETURN");
    return 0;
  }
  LOG_ERROR("SSL_read error: %d", error);
  return -1;
}
