// The receiver program's start-up refusals: a port it cannot listen on and
// TLS files that cannot serve a connection end it at once with -1 and a line
// on standard error naming the port or the file, before any engine connects.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "background_program.h"
#include "certificates.h"
#include "fake_receiver.h"
#include "machine_fixture.h"
#include "private_network.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kPort = 8900;
constexpr int kRefused = 255;  // -1 as an exit status
// A refusal comes before the receiver listens; a receiver that listens
// instead is still running when this bound ends the wait.
constexpr uint32_t kExitWaitMs = 30000;
constexpr size_t kPassBlock = 512;  // the pass phrase on standard input, zero-padded

// A listening IPv4 socket on the clone port, closed with the object.
class PortHolder {
 public:
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(kPort);
    held_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

class ReceiverStartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clonetest::EnterPrivateNetwork(); }

  // A fresh receiver folder with the program and valid TLS files.
  void Prepare() {
    fs::remove_all(receiverDir_);
    receiverDir_ = machine_.dir().File("receiver");
    fs::create_directories(receiverDir_ + "/Logs");
    fs::copy_file(VELKORD_BINARY, receiverDir_ + "/velkord.exe");
    clonetest::WriteStreamConfig(receiverDir_ + "/config", true);
  }

  std::string Config(const char* name) const { return receiverDir_ + "/config/" + name; }

  clonetest::MachineFixture machine_;
  std::string receiverDir_;
};

TEST_F(ReceiverStartupTest, RefusesAtOnceNamingThePortOrTheFile) {
  const auto& certificates = clonetest::SharedCertificates();
  struct Case {
    const char* name;
    bool tls;
    bool holdPort;
    std::function<void()> spoil;  // what is wrong with the TLS files
    std::string passPhrase;
    std::vector<std::string> expected;  // each on standard error
  };
  const std::string right = certificates.passPhrase;
  const Case cases[] = {
      {"port taken, plain", false, true, [] {}, "", {"port 8900", "in use"}},
      {"port taken, TLS", true, true, [] {}, right, {"port 8900", "in use"}},
      {"no CA file", true, false, [&] { fs::remove(Config("ca_v2.pem")); }, right,
       {"ca_v2.pem", "No such file or directory"}},
      {"no certificate", true, false, [&] { fs::remove(Config("cert_data_v2.pem")); }, right,
       {"cert_data_v2.pem", "No such file or directory"}},
      {"no key", true, false, [&] { fs::remove(Config("prikey_data_v2.pem")); }, right,
       {"prikey_data_v2.pem", "No such file or directory"}},
      {"wrong pass phrase", true, false, [] {}, "not-the-pass-phrase", {"prikey_data_v2.pem", "bad decrypt"}},
      {"key of another certificate", true, false,
       [&] {
         fs::copy_file(certificates.otherKey, Config("prikey_data_v2.pem"), fs::copy_options::overwrite_existing);
       },
       right, {"prikey_data_v2.pem", "does not match"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    c.spoil();
    std::optional<PortHolder> port;
    if (c.holdPort) {
      port.emplace();
      ASSERT_TRUE(port->held());
    }
    std::string input = c.passPhrase;
    input.resize(kPassBlock, '\0');
    const std::string output = machine_.dir().File("receiver.out");
    clonetest::BackgroundProgram receiver({receiverDir_ + "/velkord.exe", c.tls ? "-e" : "-p"},
                                          {{"CLONE_MACHINE", machine_.DescriptionPath()}}, input, output);
    EXPECT_EQ(receiver.Wait(kExitWaitMs), std::optional<int>(kRefused));
    receiver.Kill();
    const std::string said = clonetest::ReadFileBytes(output);
    for (const auto& text : c.expected) EXPECT_NE(said.find(text), std::string::npos) << text << " in: " << said;
    if (!c.passPhrase.empty()) {
      EXPECT_EQ(said.find(c.passPhrase), std::string::npos) << "the pass phrase was shown";
    }
  }
}

}  // namespace
