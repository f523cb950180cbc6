/*
 * Exercises SSLStream over loopback: data carried after mutual authentication, refusal of bad
 * certificates, pass phrases, certificate-less or TLS 1.2 peers, the start-up file check,
 * handshake time limits, closes with and without close-notify, full-duplex traffic and a reconnect
 * under a blocked reader. MakeConfig copies the shared test certificates into a per-side folder of
 * a TempDir under the names the stream looks for. TlsServer starts a listening stream and runs
 * acceptClient on an async thread, so its accepted future gives 1 when a client was kept and 0
 * when none was. RawClientHandshake and an inline TLS 1.2 server act as plain OpenSSL peers the
 * stream cannot shape. RunDuplex runs unchanged over SSLStream and over a plain VSocket.
 */
#include "ssl_stream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "certificates.h"
#include "temp_dir.h"
#include "thread_wait.h"

namespace {

namespace fs = std::filesystem;
using clonetest::SharedCertificates;

// Deterministic pseudo-random bytes: each 32-bit draw of the seeded generator fills the next 4
// bytes, and the last draw is cut to what is left, e.g. n = 6 copies 4 bytes and then min(4, 2) =
// 2. The same seed always yields the same string.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rng();
    memcpy(s.data() + i, &v, std::min<size_t>(4, n - i));
  }
  return s;
}

// Returns the raw 32-byte digest, not hex; comparing digests keeps a mismatch message short
// instead of printing megabytes.
std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Writes one side's config folder with the file names the stream looks for.
std::string MakeConfig(const clonetest::TempDir& dir, const std::string& name, bool server, const std::string& ca,
                       const clonetest::KeyPair& pair, const std::string& key = "") {
  // The trailing '/' is needed because setConfigDir expects a folder ending in '/'. copy_file with
  // default options throws when the target exists, so each name may be made only once per TempDir.
  const std::string folder = dir.File(name) + "/";
  fs::create_directories(folder);
  fs::copy_file(ca, folder + "ca_v2.pem");
  fs::copy_file(pair.cert, folder + (server ? "cert_data_v2.pem" : "cert_v2.pem"));
  // An empty key means the pair's own key; any other path swaps in a different key file under the
  // same name.
  fs::copy_file(key.empty() ? pair.key : key, folder + (server ? "prikey_data_v2.pem" : "prikey_v2.pem"));
  return folder;
}

// A listening TLS server whose acceptClient runs on its own thread.
struct TlsServer {
  SSLStream stream;
  int port = -1;
  std::future<int> accepted;

  // Port 0 lets the system pick a free port, which listeningPort reads back before the accept
  // starts.
  TlsServer(const std::string& config, const std::string& pass, int handshakeMs = 5000) {
    stream.setConfigDir(config);
    stream.setHandshakeTimeout(handshakeMs);
    EXPECT_EQ(stream.init(VSOCKET_TYPE_SERVER, "0.0.0.0", pass.c_str(), 0), 0);
    port = stream.listeningPort();
    // The lambda captures this, so a TlsServer must stay where it was built until the accept ends.
    accepted = std::async(std::launch::async, [this] { return stream.acceptClient(); });
  }
  ~TlsServer() {
    // Unblock an accept that no test connection reached.
    if (accepted.valid() && accepted.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      VSocket poke;
      // A plain connection with no pass phrase cannot complete a TLS handshake, so acceptClient
      // ends at the latest when the handshake limit runs out, and wait returns.
      poke.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, port);
      accepted.wait();
    }
  }
};

// A server with the CA's server certificate and a client with its client
// certificate, both in one temporary folder. Connect joins them.
struct TlsPair {
  // Declared before server so the folder exists when server's initializer calls MakeConfig;
  // members are built in declaration order and destroyed in reverse.
  clonetest::TempDir dir;
  TlsServer server{MakeConfig(dir, "server", true, SharedCertificates().caCert, SharedCertificates().server),
                   SharedCertificates().passPhrase};
  SSLStream client;

  // True when the client connected and the server accepted it.
  bool Connect() {
    const auto& c = SharedCertificates();
    // The client folder is made here, so Connect can be called only once per TlsPair.
    client.setConfigDir(MakeConfig(dir, "client", false, c.caCert, c.client));
    // When the client's init fails, && skips get and the accept is left to the TlsServer
    // destructor.
    return client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", c.passPhrase.c_str(), server.port) == 0 &&
           server.accepted.get() == 1;
  }
};

// Raw OpenSSL client: connects to 127.0.0.1:port and runs a handshake with
// the given certificate (none when empty) and highest version.
bool RawClientHandshake(int port, const std::string& ca, const clonetest::KeyPair* pair, const std::string& pass,
                        int maxVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Capping the version lets a test offer TLS 1.2 only and see whether the server refuses it.
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (pair) {
    // The default pass phrase callback gives this user data to OpenSSL to decrypt the PEM key;
    // pass must outlive the context, which it does since both end in this call.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(pass.c_str()));
    SSL_CTX_use_certificate_file(ctx, pair->cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, pair->key.c_str(), SSL_FILETYPE_PEM);
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ok = ok && SSL_connect(ssl) == 1;
  if (ok) {
    // With TLS 1.3 the server judges the client's certificate after the
    // client finished; a refusal shows on the first read.
    char byte;
    // The tests' server writes one byte only after accepting, so this read succeeds only for a
    // kept peer.
    ok = SSL_read(ssl, &byte, 1) > 0;
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  // OpenSSL keeps errors per thread; clearing them keeps this handshake's failures out of later
  // checks on the same thread.
  ERR_clear_error();
  return ok;
}

// One peer's CA file and key pair as given to MakeConfig.
struct Side {
  std::string ca;
  clonetest::KeyPair pair;
  std::string key;  // replaces pair.key when set
};

TEST(SslStream, MutualAuthenticationCarries32MiBBothWays) {
  TlsPair pair;
  ASSERT_TRUE(pair.Connect());
  TlsServer& server = pair.server;
  SSLStream& client = pair.client;

  // 32 << 20 is 33554432 bytes, far larger than a socket buffer, so the write can only finish
  // while the echo thread reads.
  const std::string data = Pattern(32 << 20, 7);
  // The echo thread reads the whole block before writing it back, so the client's write and read
  // never wait on each other.
  auto echo = std::async(std::launch::async, [&] {
    std::string got(data.size(), '\0');
    if (server.stream.read(got.data(), static_cast<int>(got.size())) != static_cast<int>(got.size())) return false;
    return server.stream.write(got.data(), static_cast<int>(got.size())) == static_cast<int>(got.size());
  });
  ASSERT_EQ(client.write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  std::string back(data.size(), '\0');
  ASSERT_EQ(client.read(back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
  EXPECT_TRUE(echo.get());
  EXPECT_EQ(Sha256(back), Sha256(data));

  // An orderly close by the client (close-notify) reads as 0 at the server.
  client.CloseSocket();
  char byte;
  EXPECT_EQ(server.stream.read(&byte, 1), 0);
}

TEST(SslStream, RefusedPeers) {
  const auto& c = SharedCertificates();
  struct Case {
    const char* name;
    Side server;
    Side client;
    // True for cases the client itself notices: a server certificate its verification rejects, or
    // its own key not matching at load. A client of a foreign CA or with an expired certificate
    // finishes its TLS 1.3 handshake and learns of the refusal only later.
    bool clientInitFails;  // refused before or in the client's handshake
  };
  // Every case must leave the server with no accepted client.
  const std::vector<Case> cases = {
      {"expired server certificate", {c.caCert, c.expiredServer, ""}, {c.caCert, c.client, ""}, true},
      {"server of an expired CA", {c.caCert, c.serverOfExpiredCa, ""}, {c.expiredCaCert, c.client, ""}, true},
      {"server of a foreign CA", {c.caCert, c.foreignServer, ""}, {c.caCert, c.client, ""}, true},
      {"client key does not match", {c.caCert, c.server, ""}, {c.caCert, c.client, c.otherKey}, true},
      {"client of a foreign CA", {c.caCert, c.server, ""}, {c.caCert, c.foreignClient, ""}, false},
      {"expired client certificate", {c.caCert, c.server, ""}, {c.caCert, c.expiredClient, ""}, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // A fresh folder per case, since MakeConfig cannot reuse the names.
    clonetest::TempDir dir;
    TlsServer server(MakeConfig(dir, "server", true, t.server.ca, t.server.pair, t.server.key), c.passPhrase);
    SSLStream client;
    client.setConfigDir(MakeConfig(dir, "client", false, t.client.ca, t.client.pair, t.client.key));
    const int init = client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", c.passPhrase.c_str(), server.port);
    if (t.clientInitFails) {
      EXPECT_EQ(init, -1);
    } else {
      // TLS 1.3: the client finishes first; the server's refusal ends the
      // connection, which the client sees on its first read.
      char byte;
      EXPECT_LE(client.read(&byte, 1), 0);
    }
    EXPECT_EQ(server.accepted.get(), 0);
  }
}

TEST(SslStream, WrongOrTooLongPassPhraseIsRefused) {
  const auto& c = SharedCertificates();
  clonetest::TempDir dir;
  const std::string serverConfig = MakeConfig(dir, "server", true, c.caCert, c.server);
  const std::string clientConfig = MakeConfig(dir, "client", false, c.caCert, c.client);
  // Three client pass phrases: wrong, empty, and 100 characters, one over the 99 that
  // kPassPhraseSize holds with its terminating zero.
  for (const std::string& pass : {std::string("not-the-pass-phrase"), std::string(), std::string(100, 'p')}) {
    // A 2000 ms handshake limit keeps each refused case short.
    TlsServer server(serverConfig, c.passPhrase, 2000);
    SSLStream client;
    client.setConfigDir(clientConfig);
    EXPECT_EQ(client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", pass.c_str(), server.port), -1) << pass.size();
    // The client may not have connected at all: connect once so the accept ends.
    if (pass.size() >= 100) {
      VSocket poke;
      poke.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, server.port);
    }
    EXPECT_EQ(server.accepted.get(), 0);
  }
  // A server whose key cannot be unlocked accepts nobody.
  TlsServer server(serverConfig, "wrong", 2000);
  SSLStream client;
  client.setConfigDir(clientConfig);
  EXPECT_EQ(client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", c.passPhrase.c_str(), server.port), -1);
  EXPECT_EQ(server.accepted.get(), 0);
}

TEST(SslStream, PeersWithoutCertificateOrTls13AreRefused) {
  const auto& c = SharedCertificates();
  clonetest::TempDir dir;
  const std::string serverConfig = MakeConfig(dir, "server", true, c.caCert, c.server);
  struct Case {
    const char* name;
    bool withCertificate;
    int maxVersion;
  };
  for (const auto& t : {Case{"no client certificate", false, TLS1_3_VERSION},
                        Case{"TLS 1.2 only", true, TLS1_2_VERSION}, Case{"control: valid peer", true, TLS1_3_VERSION}}) {
    SCOPED_TRACE(t.name);
    TlsServer server(serverConfig, c.passPhrase);
    // Only a peer that has a certificate and reaches TLS 1.3 should be kept.
    const bool valid = t.withCertificate && t.maxVersion == TLS1_3_VERSION;
    // Waits for the accept so the byte is written only to a kept peer; RawClientHandshake's
    // one-byte read depends on it.
    auto writer = std::async(std::launch::async, [&] {
      const int accepted = server.accepted.get();
      if (accepted == 1) server.stream.write("k", 1);
      return accepted;
    });
    EXPECT_EQ(RawClientHandshake(server.port, c.caCert, t.withCertificate ? &c.client : nullptr, c.passPhrase,
                                 t.maxVersion),
              valid);
    EXPECT_EQ(writer.get(), valid ? 1 : 0);
  }
}

TEST(SslStream, ClientRefusesATls12OnlyServer) {
  const auto& c = SharedCertificates();
  clonetest::TempDir dir;
  // Bound to loopback with port 0; getsockname below reads back the port the system chose.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto peer = std::async(std::launch::async, [&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // This peer can speak TLS 1.2 at most, below what the stream requires.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(c.passPhrase.c_str()));
    SSL_CTX_use_certificate_file(ctx, c.server.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, c.server.key.c_str(), SSL_FILETYPE_PEM);
    const int fd = accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const int ret = SSL_accept(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return ret;
  });
  SSLStream client;
  client.setConfigDir(MakeConfig(dir, "client", false, c.caCert, c.client));
  // The port from getsockname is in network byte order, hence ntohs.
  EXPECT_EQ(client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", c.passPhrase.c_str(), ntohs(addr.sin_port)), -1);
  // Any result but 1 means the peer's handshake did not complete.
  EXPECT_NE(peer.get(), 1);
  close(listener);
}

TEST(SslStream, MissingCaFileFailsTheConnection) {
  const auto& c = SharedCertificates();
  clonetest::TempDir dir;
  TlsServer server(MakeConfig(dir, "server", true, c.caCert, c.server), c.passPhrase, 2000);
  const std::string config = MakeConfig(dir, "client", false, c.caCert, c.client);
  // The client's CA file is removed after MakeConfig, so only the certificate and key remain.
  fs::remove(config + "ca_v2.pem");
  SSLStream client;
  client.setConfigDir(config);
  EXPECT_EQ(client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", c.passPhrase.c_str(), server.port), -1);
  char byte;
  // After the failed init the stream has no connection, and both write and read report -1.
  EXPECT_EQ(client.write("x", 1), -1);
  EXPECT_EQ(client.read(&byte, 1), -1);
  EXPECT_EQ(server.accepted.get(), 0);
}

// The start-up check loads what every connection will: each file that
// cannot serve is named with the reason; good files pass.
TEST(SslStream, CheckFilesNamesTheFileThatCannotServe) {
  const auto& c = SharedCertificates();
  struct Case {
    const char* name;
    const char* removed;  // a file of the config folder taken away
    std::string key;      // replaces the server key when set
    std::string pass;
    const char* file;     // empty: the files pass
    const char* reason;
  };
  // file is a name within the config folder; the failure text must contain the full path and the
  // reason, e.g. config + "ca_v2.pem" with "No such file or directory".
  const Case cases[] = {
      {"good files", nullptr, "", c.passPhrase, "", ""},
      {"no CA file", "ca_v2.pem", "", c.passPhrase, "ca_v2.pem", "No such file or directory"},
      {"no certificate", "cert_data_v2.pem", "", c.passPhrase, "cert_data_v2.pem", "No such file or directory"},
      {"no key", "prikey_data_v2.pem", "", c.passPhrase, "prikey_data_v2.pem", "No such file or directory"},
      {"wrong pass phrase", nullptr, "", "not-the-pass-phrase", "prikey_data_v2.pem", "bad decrypt"},
      {"key of another certificate", nullptr, c.otherKey, c.passPhrase, "prikey_data_v2.pem", "does not match"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clonetest::TempDir dir;
    const std::string config = MakeConfig(dir, "server", true, c.caCert, c.server, k.key);
    if (k.removed) fs::remove(config + k.removed);
    SSLStream stream;
    stream.setConfigDir(config);
    std::string failure;
    const bool ok = stream.checkFiles(true, k.pass.c_str(), &failure);
    // The files should pass exactly when no file is expected to be named.
    EXPECT_EQ(ok, k.file[0] == '\0') << failure;
    if (ok) continue;
    EXPECT_NE(failure.find(config + k.file), std::string::npos) << failure;
    EXPECT_NE(failure.find(k.reason), std::string::npos) << failure;
    // For the good case the loop ended above; here the failure text must not reveal the pass
    // phrase used.
    EXPECT_EQ(failure.find(k.pass), std::string::npos) << "the pass phrase was shown";
  }
}

// The peer closes while a large TLS write runs: the write fails and the
// process lives on with SIGPIPE at its default action (the stream's socket
// writes never raise it; the library leaves the host's signals alone).
TEST(SslStream, ClosedPeerDuringWriteLeavesProcessAlive) {
  // With the default action a SIGPIPE would end the test process, so surviving the write shows
  // none was raised.
  signal(SIGPIPE, SIG_DFL);
  TlsPair pair;
  ASSERT_TRUE(pair.Connect());
  pair.server.stream.CloseSocket();
  const std::string data = Pattern(32 << 20, 2);
  // The peer is gone before the write starts; any result of 0 or below counts as failure.
  EXPECT_LE(pair.client.write(data.data(), static_cast<int>(data.size())), 0);
}

TEST(SslStream, SilentPeerDoesNotHoldTheAcceptForEver) {
  const auto& c = SharedCertificates();
  clonetest::TempDir dir;
  // A 300 ms limit: the silent peer never starts a handshake, so the accept must give up and
  // return 0.
  TlsServer server(MakeConfig(dir, "server", true, c.caCert, c.server), c.passPhrase, 300);
  VSocket silent;  // connects and never starts a handshake
  ASSERT_EQ(silent.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, server.port), 0);
  EXPECT_EQ(server.accepted.get(), 0);
}

// The server closes without close-notify: for the client that is an error,
// not an orderly end.
TEST(SslStream, EndWithoutCloseNotifyIsAnError) {
  TlsPair pair;
  ASSERT_TRUE(pair.Connect());
  TlsServer& server = pair.server;
  SSLStream& client = pair.client;
  // Three bytes are written and the socket closed without close-notify.
  EXPECT_EQ(server.stream.write("abc", 3), 3);
  server.stream.CloseSocket();
  char got[8];
  // Data already sent still arrives before the end is noticed.
  EXPECT_EQ(client.read(got, 3), 3);
  // -1 rather than the 0 an orderly close gives.
  EXPECT_EQ(client.read(got, 1), -1);
}

// Full duplex on one connection: the client streams 64 MiB of framed blocks
// while the server writes a 16-byte status every 2 ms on the same connection.
template <typename Stream>
void RunDuplex(Stream& server, Stream& client) {
  // 64 << 20 is 67108864 bytes.
  constexpr size_t kTotal = size_t{64} << 20;
  std::atomic<bool> dataDone{false};
  std::atomic<int> statusesRead{0};

  // Server: one thread reads blocks, one writes statuses.
  auto serverReader = std::async(std::launch::async, [&] {
    std::string all;
    all.reserve(kTotal);
    while (true) {
      uint32_t len = 0;
      if (server.read(reinterpret_cast<char*>(&len), 4) != 4) return std::string("head failed");
      if (len == 0) break;
      std::string block(len, '\0');
      if (server.read(block.data(), static_cast<int>(len)) != static_cast<int>(len)) return std::string("body failed");
      all += block;
    }
    dataDone = true;
    return Sha256(all);
  });
  auto serverStatus = std::async(std::launch::async, [&] {
    // First byte 3, second 'C', the remaining 14 zero; only the first byte is checked, 9 marking
    // the last status.
    char status[16] = {3, 'C'};
    // dataDone is set only after the zero length arrived, so the last status follows all data.
    while (!dataDone) {
      if (server.write(status, 16) != 16) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    status[0] = 9;  // last status
    return server.write(status, 16) == 16;
  });
  auto clientStatus = std::async(std::launch::async, [&] {
    char status[16];
    while (true) {
      if (client.read(status, 16) != 16) return false;
      ++statusesRead;
      if (status[0] == 9) return true;
    }
  });

  const std::string data = Pattern(kTotal, 99);
  std::mt19937 rng(5);
  size_t pos = 0;
  while (pos < kTotal) {
    // Block length 1 to 2 MiB, since rng() % 2097152 is 0 to 2097151 plus 1, cut to what remains;
    // a data block never has length 0, which is kept as the end mark.
    const uint32_t len = static_cast<uint32_t>(std::min<size_t>(kTotal - pos, 1 + rng() % (2 << 20)));
    // The length goes in host byte order; both ends run in this process.
    ASSERT_EQ(client.write(reinterpret_cast<const char*>(&len), 4), 4);
    ASSERT_EQ(client.write(data.data() + pos, static_cast<int>(len)), static_cast<int>(len));
    pos += len;
  }
  const uint32_t end = 0;
  ASSERT_EQ(client.write(reinterpret_cast<const char*>(&end), 4), 4);
  EXPECT_EQ(serverReader.get(), Sha256(data));
  EXPECT_TRUE(serverStatus.get());
  EXPECT_TRUE(clientStatus.get());
  EXPECT_GT(statusesRead.load(), 0);
}

TEST(SslStreamDuplex, BlocksOneWayStatusesTheOther) {
  TlsPair pair;
  ASSERT_TRUE(pair.Connect());
  TlsServer& server = pair.server;
  SSLStream& client = pair.client;
  RunDuplex(server.stream, client);
}

TEST(VSocketDuplex, BlocksOneWayStatusesTheOther) {
  VSocket server;
  ASSERT_EQ(server.init(VSOCKET_TYPE_SERVER, "0.0.0.0", nullptr, 0), 0);
  VSocket client;
  ASSERT_EQ(client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, server.listeningPort()), 0);
  // A plain VSocket server accepts without a handshake and returns 1 as the TLS server does.
  ASSERT_EQ(server.acceptClient(), 1);
  RunDuplex(server, client);
}

// The engine's writer reconnects while its status reader waits in read: the
// reader gets an error and then reads the new connection.
TEST(SslStreamThread, ReconnectWhileAReaderIsBlocked) {
  TlsPair pair;
  ASSERT_TRUE(pair.Connect());
  TlsServer& server = pair.server;
  SSLStream& client = pair.client;

  std::promise<void> reconnected;
  std::promise<pid_t> readerId;
  auto reader = std::async(std::launch::async, [&] {
    readerId.set_value(gettid());
    char got[16];
    const int first = client.read(got, 16);
    reconnected.get_future().wait();
    const int second = client.read(got, 16);
    return std::make_tuple(first, second, std::string(got, 16));
  });
  // The reconnect below starts only once the reader's thread sleeps, so the first read is already
  // waiting on the old connection.
  clonetest::WaitUntilSleeping(readerId.get_future().get());
  // The same server stream accepts again for the client's new connection.
  auto accepted = std::async(std::launch::async, [&] { return server.stream.acceptClient(); });
  // connectToServer replaces the connection the reader waits on; that wait must end with -1.
  ASSERT_EQ(client.connectToServer(), 0);
  ASSERT_EQ(accepted.get(), 1);
  reconnected.set_value();
  // Written only after the reader was released, so the second read gets these 16 bytes from the
  // new connection.
  EXPECT_EQ(server.stream.write("0123456789abcdef", 16), 16);
  const auto [first, second, text] = reader.get();
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, 16);
  EXPECT_EQ(text, "0123456789abcdef");
}

}  // namespace
