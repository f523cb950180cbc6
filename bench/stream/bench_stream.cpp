// Stream throughput over loopback, one way (client to server): 16 messages
// of 32 MiB through the product's streams — plain TCP and TLS 1.3 with mutual
// authentication — beside a plain socket loop and plain OpenSSL with the same
// suite on their own connections, with the ratio. Rounds alternate; medians
// are reported. Certificates are made with the openssl command in a
// temporary folder; buffers are written before the clock starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "ssl_stream.h"
#include "vsocket.h"

namespace {

// Each message is 32 × 2^20 = 33,554,432 bytes, so one timed run of 16 messages moves 536,870,912
// bytes.
constexpr int kMessage = 32 << 20;
constexpr int kMessages = 16;
// Passphrase that encrypts every generated private key; the same string is given to the product's
// TLS init and to plain OpenSSL's password callback so both can read the keys.
constexpr const char* kPass = "bench-pass-phrase";

// Forks and execs args[0] from PATH with the child's stderr sent to /dev/null. Exit code 127 means
// exec failed. True only when the child exits normally with status 0.
bool Run(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CA, server and client certificates with encrypted keys; returns false
// when openssl fails.
bool MakeCertificates(const std::string& dir) {
  const std::string pass = std::string("pass:") + kPass;
  // Self-signed CA whose certificate signs both leaf certificates below; every key is written
  // encrypted with the passphrase.
  bool ok = Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem",
                 "-days", "2", "-subj", "/CN=bench-ca", "-passout", pass});
  // Makes a CSR for each of server and client, then signs it with the CA. `ok && ...` skips every
  // later openssl call once one fails.
  for (const std::string name : {"server", "client"}) {
    ok = ok && Run({"openssl", "req", "-newkey", "rsa:2048", "-keyout", dir + "/" + name + ".key", "-out",
                    dir + "/" + name + ".csr", "-subj", "/CN=" + name, "-passout", pass});
    ok = ok && Run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                    dir + "/ca.key", "-passin", pass, "-CAcreateserial", "-days", "2", "-out",
                    dir + "/" + name + ".pem"});
  }
  if (!ok) return false;
  namespace fs = std::filesystem;
  // The certificates and keys are copied under the file names kept in server_config and
  // client_config, the folders given to setConfigDir in main.
  fs::create_directories(dir + "/server_config");
  fs::create_directories(dir + "/client_config");
  fs::copy_file(dir + "/ca.pem", dir + "/server_config/ca_v2.pem");
  fs::copy_file(dir + "/server.pem", dir + "/server_config/cert_data_v2.pem");
  fs::copy_file(dir + "/server.key", dir + "/server_config/prikey_data_v2.pem");
  fs::copy_file(dir + "/ca.pem", dir + "/client_config/ca_v2.pem");
  fs::copy_file(dir + "/client.pem", dir + "/client_config/cert_v2.pem");
  fs::copy_file(dir + "/client.key", dir + "/client_config/prikey_v2.pem");
  return true;
}

constexpr int kRounds = 5;
// Set on both plain OpenSSL contexts so the two TLS lines use the same suite. suite() prints the
// suite the plain connection actually negotiated.
constexpr const char* kSuite = "TLS_AES_256_GCM_SHA384";  // what the streams negotiate

// One connection's two ends as the benchmark uses them: whole messages.
struct Link {
  // send must deliver all n bytes and receive must fill all n bytes; each returns false otherwise.
  std::function<bool(const char*, int)> send;
  std::function<bool(char*, int)> receive;
};

// Seconds for kMessages messages from `out` into `in`; negative on failure.
double Seconds(const Link& link, const std::vector<char>& out, std::vector<char>& in) {
  // The reader starts before the clock; it blocks until data arrives.
  auto reader = std::async(std::launch::async, [&] {
    // Every message lands in the same buffer, so `in` holds only the last one.
    for (int i = 0; i < kMessages; ++i) {
      if (!link.receive(in.data(), kMessage)) return false;
    }
    return true;
  });
  // The clock starts only after the reader is launched. reader.get() then waits for the last byte,
  // so the time covers full delivery, not just handing data to the kernel.
  const auto t0 = std::chrono::steady_clock::now();
  bool sent = true;
  // Sending stops at the first failed send; a failure on either side yields -1.
  for (int i = 0; i < kMessages && sent; ++i) sent = link.send(out.data(), kMessage);
  const bool received = reader.get();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return sent && received ? s : -1;
}

// A connected loopback TCP pair: {client, server}.
bool TcpPair(int* client, int* server) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port zero (the zeroed addr) lets the kernel choose a port. getsockname writes the chosen port
  // back into addr, and connect then uses it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  *client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  // connect completes against the listen backlog before accept is called, so one thread can set up
  // both ends.
  ok = ok && *client >= 0 && connect(*client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  *server = ok ? accept(listener, nullptr, nullptr) : -1;
  // The listener is closed on every path; only the two connected ends are handed back.
  if (listener >= 0) close(listener);
  return ok && *server >= 0;
}

// The system's own send and recv: a void pointer leaves the layer's
// Winsock overloads (which take char pointers and a SOCKET) out.
bool SendAll(int fd, const char* p, int n) {
  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
  // SIGPIPE.
  while (n > 0) {
    const ssize_t k = send(fd, static_cast<const void*>(p), static_cast<size_t>(n), MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<int>(k);
  }
  return true;
}

bool ReceiveAll(int fd, char* p, int n) {
  while (n > 0) {
    const ssize_t k = recv(fd, static_cast<void*>(p), static_cast<size_t>(n), 0);
    // recv returning 0 (peer closed) or an error ends the loop with false, before all n bytes
    // arrive.
    if (k <= 0) return false;
    p += k;
    n -= static_cast<int>(k);
  }
  return true;
}

// Plain OpenSSL on its own loopback connection: TLS 1.3, the streams' suite,
// the server's certificate; SSL_write / SSL_read of whole messages.
class PlainTls {
 public:
  bool Open(const std::string& dir) {
    if (!TcpPair(&clientFd_, &serverFd_)) return false;
    serverCtx_ = SSL_CTX_new(TLS_server_method());
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    // Both ends are held to TLS 1.3 and to the single suite kSuite.
    for (SSL_CTX* ctx : {serverCtx_, clientCtx_}) {
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(ctx, kSuite);
    }
    // OpenSSL's default password callback uses this userdata as the passphrase for the encrypted
    // server.key.
    SSL_CTX_set_default_passwd_cb_userdata(serverCtx_, const_cast<char*>(kPass));
    if (SSL_CTX_use_certificate_file(serverCtx_, (dir + "/server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(serverCtx_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    server_ = SSL_new(serverCtx_);
    client_ = SSL_new(clientCtx_);
    SSL_set_fd(server_, serverFd_);
    SSL_set_fd(client_, clientFd_);
    // SSL_accept and SSL_connect each block waiting for the other, so the server handshake runs on
    // a second thread.
    auto accepted = std::async(std::launch::async, [&] { return SSL_accept(server_) == 1; });
    const bool connected = SSL_connect(client_) == 1;
    return accepted.get() && connected;
  }
  // Works after a partial Open too: SSL_free and SSL_CTX_free accept null, and fds still -1 are
  // skipped. SSL objects are freed before their contexts.
  ~PlainTls() {
    SSL_free(server_);
    SSL_free(client_);
    SSL_CTX_free(serverCtx_);
    SSL_CTX_free(clientCtx_);
    if (serverFd_ >= 0) close(serverFd_);
    if (clientFd_ >= 0) close(clientFd_);
  }
  Link link() {
    // In blocking mode SSL_write returns n only after the whole buffer is written. SSL_read
    // returns at most one record (16 KiB of plaintext), so the receiver loops until all n bytes
    // are in.
    return {[this](const char* p, int n) { return SSL_write(client_, p, n) == n; },
            [this](char* p, int n) {
              for (int done = 0; done < n;) {
                const int k = SSL_read(server_, p + done, n - done);
                if (k <= 0) return false;
                done += k;
              }
              return true;
            }};
  }
  const char* suite() const { return SSL_get_cipher_name(client_); }

 private:
  int clientFd_ = -1, serverFd_ = -1;
  SSL_CTX* serverCtx_ = nullptr;
  SSL_CTX* clientCtx_ = nullptr;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
};

// Captures the sockets by reference, so they must outlive the returned Link; in main they live
// until return.
Link StreamLink(VSocket& client, VSocket& server) {
  return {[&client](const char* p, int n) { return client.write(p, n) == n; },
          [&server](char* p, int n) { return server.read(p, n) == n; }};
}

using bench::Median;

}  // namespace

int main() {
  std::vector<char> out(kMessage);
  // The message is filled before any timing, so generating data is never measured.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 31 + i / 4096);
  std::vector<char> in(kMessage, 1);

  VSocket tcpServer;
  VSocket tcpClient;
  // The server gets port 0; the client connects to whatever listeningPort() reports. Each step
  // must succeed before the next.
  if (tcpServer.init(VSOCKET_TYPE_SERVER, "0.0.0.0", nullptr, 0) != 0) return 1;
  if (tcpClient.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, tcpServer.listeningPort()) != 0) return 1;
  if (tcpServer.acceptClient() != 1) return 1;
  int plainClient = -1, plainServer = -1;
  if (!TcpPair(&plainClient, &plainServer)) return 1;
  const Link plainTcp = {[&](const char* p, int n) { return SendAll(plainClient, p, n); },
                         [&](char* p, int n) { return ReceiveAll(plainServer, p, n); }};

  char dirTemplate[] = "/tmp/bench_stream_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir || !MakeCertificates(dir)) {
    printf("certificates could not be made (openssl)\n");
    return 1;
  }
  SSLStream tlsServer;
  SSLStream tlsClient;
  tlsServer.setConfigDir(std::string(dir) + "/server_config/");
  tlsClient.setConfigDir(std::string(dir) + "/client_config/");
  if (tlsServer.init(VSOCKET_TYPE_SERVER, "0.0.0.0", kPass, 0) != 0) return 1;
  // The TLS handshake needs both ends at once, so the server's accept runs asynchronously while
  // the client connects.
  auto accepted = std::async(std::launch::async, [&] { return tlsServer.acceptClient(); });
  if (tlsClient.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", kPass, tlsServer.listeningPort()) != 0) return 1;
  if (accepted.get() != 1) return 1;
  PlainTls plainTls;
  if (!plainTls.Open(dir)) {
    printf("plain OpenSSL connection failed\n");
    return 1;
  }

  const Link tcp = StreamLink(tcpClient, tcpServer);
  const Link tls = StreamLink(tlsClient, tlsServer);
  const Link openssl = plainTls.link();
  std::vector<double> tcpS, plainS, tlsS, opensslS;
  bool ok = true;
  // Each round runs the four links in the same fixed order. The loop stops after the first round
  // in which any time is not positive (a failure gives -1).
  for (int round = 0; round < kRounds && ok; ++round) {
    tcpS.push_back(Seconds(tcp, out, in));
    plainS.push_back(Seconds(plainTcp, out, in));
    tlsS.push_back(Seconds(tls, out, in));
    opensslS.push_back(Seconds(openssl, out, in));
    for (double s : {tcpS.back(), plainS.back(), tlsS.back(), opensslS.back()}) ok = ok && s > 0;
  }
  // Only the raw plain-loop descriptors are closed here; PlainTls closes its own in its
  // destructor.
  close(plainClient);
  close(plainServer);
  std::filesystem::remove_all(dir);
  if (!ok) {
    printf("a transfer failed\n");
    return 1;
  }
  // 33,554,432 × 16 / 1e6 ≈ 536.87, so throughput is in decimal MB/s while the message size is
  // binary MiB.
  const double mb = static_cast<double>(kMessage) * kMessages / 1e6;
  printf("loopback, one way, %d messages of 32 MiB, median of %d alternating rounds\n", kMessages, kRounds);
  // Ratio of median times (plain ÷ stream), which equals stream throughput ÷ plain throughput. For
  // example, 0.9 means the product's stream reaches 90% of the plain loop's rate.
  printf("TCP stream   %8.1f MB/s   plain socket loop %8.1f MB/s   ratio %.3f\n", mb / Median(tcpS),
         mb / Median(plainS), Median(plainS) / Median(tcpS));
  printf("TLS 1.3      %8.1f MB/s   plain OpenSSL     %8.1f MB/s   ratio %.3f   (suite %s)\n", mb / Median(tlsS),
         mb / Median(opensslS), Median(opensslS) / Median(tlsS), plainTls.suite());
  return 0;
}
