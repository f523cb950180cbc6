// Stream throughput over loopback: 32 MiB messages, plain TCP and TLS 1.3
// with mutual authentication. Certificates are made with the openssl
// command in a temporary folder.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "ssl_stream.h"
#include "vsocket.h"

namespace {

constexpr int kMessage = 32 << 20;
constexpr int kMessages = 16;
constexpr const char* kPass = "bench-pass-phrase";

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
  bool ok = Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem",
                 "-days", "2", "-subj", "/CN=bench-ca", "-passout", pass});
  for (const std::string name : {"server", "client"}) {
    ok = ok && Run({"openssl", "req", "-newkey", "rsa:2048", "-keyout", dir + "/" + name + ".key", "-out",
                    dir + "/" + name + ".csr", "-subj", "/CN=" + name, "-passout", pass});
    ok = ok && Run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                    dir + "/ca.key", "-passin", pass, "-CAcreateserial", "-days", "2", "-out",
                    dir + "/" + name + ".pem"});
  }
  if (!ok) return false;
  namespace fs = std::filesystem;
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

double Measure(VSocket& server, VSocket& client) {
  std::vector<char> out(kMessage, 'x');
  for (size_t i = 0; i < out.size(); i += 4096) out[i] = static_cast<char>(i / 4096);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<char> in(kMessage);
    for (int i = 0; i < kMessages; ++i) {
      if (server.read(in.data(), kMessage) != kMessage) return false;
    }
    return true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (client.write(out.data(), kMessage) != kMessage) break;
  }
  const bool ok = reader.get();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ok ? static_cast<double>(kMessage) * kMessages / s / 1e6 : -1;
}

}  // namespace

int main() {
  printf("loopback, %d messages of 32 MiB each way\n", kMessages);
  {
    VSocket server;
    VSocket client;
    if (server.init(VSOCKET_TYPE_SERVER, "0.0.0.0", nullptr, 0) != 0) return 1;
    if (client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", nullptr, server.listeningPort()) != 0) return 1;
    if (server.acceptClient() != 1) return 1;
    printf("plain TCP : %8.1f MB/s\n", Measure(server, client));
  }
  char dirTemplate[] = "/tmp/bench_stream_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir || !MakeCertificates(dir)) {
    printf("TLS       : certificates could not be made (openssl)\n");
    return 1;
  }
  {
    SSLStream server;
    SSLStream client;
    server.setConfigDir(std::string(dir) + "/server_config/");
    client.setConfigDir(std::string(dir) + "/client_config/");
    if (server.init(VSOCKET_TYPE_SERVER, "0.0.0.0", kPass, 0) != 0) return 1;
    auto accepted = std::async(std::launch::async, [&] { return server.acceptClient(); });
    if (client.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", kPass, server.listeningPort()) != 0) return 1;
    if (accepted.get() != 1) return 1;
    printf("TLS 1.3   : %8.1f MB/s\n", Measure(server, client));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
