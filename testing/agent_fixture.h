// Test support: a Korvast agent run as a subprocess from a copy of the
// program in a temporary folder, with the test certificates under the
// agent's file names, a conf.ini and a machine description whose C: drive
// holds the fixed configuration folder.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "certificates.h"
#include "command_client.h"
#include "machine_fixture.h"
#include "temp_dir.h"

extern char** environ;

namespace agenttest {

inline int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

class AgentFixture {
 public:
  AgentFixture() : certs_(clonetest::SharedCertificates()), port_(FreePort()) {
    namespace fs = std::filesystem;
    bin_ = root_.File("bin");
    fs::create_directories(bin_ + "/config");
    fs::copy_file(KORVAST_BINARY, bin_ + "/Korvast");
    fs::copy_file(certs_.caCert, bin_ + "/config/ca_v2.pem");
    fs::copy_file(certs_.server.cert, bin_ + "/config/cert_mgmt_v2.pem");
    fs::copy_file(certs_.server.key, bin_ + "/config/prikey_mgmt_v2.pem");
    WriteConf("ipv6=False\nserverPort=" + std::to_string(port_) + "\n");
    config_ = machine_.AddDrive('C') + "/qevWindowesAgent/bin/Korvast/config";
    fs::create_directories(config_);
  }
  ~AgentFixture() { Stop(); }

  void WriteConf(const std::string& text) { clonetest::WriteFileBytes(bin_ + "/conf.ini", text); }
  // The pass-phrase files, written the way the deployment does: the rows
  // first, the marker last.
  void HandOverPassphrases(const std::string& mgmt, const std::string& data = "data-pass") {
    clonetest::WriteFileBytes(config_ + "/passwd_mgmt.row", mgmt + "\n");
    clonetest::WriteFileBytes(config_ + "/passwd_data.row", data + "\n");
    clonetest::WriteFileBytes(config_ + "/passwd.done", "");
  }

  // `launcher` runs the agent (e.g. {"prlimit", "--nofile=128", "--"}).
  void Start(const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> words = launcher;
    words.push_back(bin_ + "/Korvast");
    const std::string output = root_.File("agent.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Starts with the pass phrases in place and waits until the port answers.
  bool StartServing(const std::vector<std::string>& launcher = {}) {
    HandOverPassphrases(certs_.passPhrase);
    Start(launcher);
    return WaitListening();
  }

  bool WaitListening(const std::string& host = "127.0.0.1") {
    for (int i = 0; i < 300; ++i) {
      if (Exited()) return false;
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (getaddrinfo(host.c_str(), std::to_string(port_).c_str(), &hints, &found) == 0) {
        const int s = socket(found->ai_family, SOCK_STREAM, 0);
        const bool ok = connect(s, found->ai_addr, found->ai_addrlen) == 0;
        close(s);
        freeaddrinfo(found);
        if (ok) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits for the agent to end on its own; returns its exit code (-1 when it
  // did not end within the wait).
  int WaitExit() {
    for (int i = 0; i < 200 && !Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Exited() ? exitCode_ : -1;
  }

  void Stop() {
    if (pid_ > 0 && !Exited()) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  migration::ClientConfig Client(const clonetest::KeyPair& pair) const {
    migration::ClientConfig c;
    c.port = port_;
    c.caFile = certs_.caCert;
    c.certFile = pair.cert;
    c.keyFile = pair.key;
    c.passPhrase = certs_.passPhrase;
    c.timeoutSeconds = 20;
    return c;
  }
  migration::ClientConfig Client() const { return Client(certs_.client); }

  // Sends a command; returns the reply text without the end flag, or
  // "ERROR: " and the client's reason.
  std::string Send(const std::string& keyword, const std::vector<std::string>& params = {}) const {
    return SendWith(Client(), keyword, params);
  }
  std::string SendWith(const migration::ClientConfig& client, const std::string& keyword,
                       const std::vector<std::string>& params = {}) const {
    std::string frame, raw, text, error;
    if (!migration::BuildCommandFrame(keyword, params, &frame, &error) ||
        !migration::Exchange(client, frame, &raw, &error) || !migration::ParseTextReply(raw, &text, &error)) {
      return "ERROR: " + error;
    }
    return text;
  }
  // The raw reply; *closeNotify (when given) tells whether the agent ended
  // it with a TLS close-notify.
  std::string SendRaw(const std::string& bytes, bool* closeNotify = nullptr) const {
    std::string raw, error;
    if (!migration::Exchange(Client(), bytes, &raw, &error, closeNotify)) return "ERROR: " + error;
    return raw;
  }
  // True while the agent process runs.
  bool Running() { return !Exited(); }

  // The agent's standard output and error (sanitizer reports land here).
  std::string Output() const { return clonetest::ReadFileBytes(root_.File("agent.out")); }
  std::string LogText() const { return clonetest::ReadFileBytes(bin_ + "/Logs/Korvast.log"); }
  const std::string& bin() const { return bin_; }
  const std::string& configFolder() const { return config_; }
  const clonetest::CertificateSet& certs() const { return certs_; }
  // The agent's machine; change it before Start.
  clonetest::MachineFixture& machine() { return machine_; }
  int port() const { return port_; }

 private:
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return true;
    }
    return false;
  }

  clonetest::TempDir root_;
  clonetest::MachineFixture machine_;
  const clonetest::CertificateSet& certs_;
  int port_;
  std::string bin_;
  std::string config_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

}  // namespace agenttest
