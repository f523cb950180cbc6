// The source-side driver as a program: it loads the engine library, runs a
// pass against the fake receiver on the engine's port and reports it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "certificates.h"
#include "command.h"
#include "fake_receiver.h"
#include "machine_fixture.h"
#include "private_network.h"
#include "protocol.h"
#include "source_disk.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Fixture that gives each test a fresh machine directory, a source disk, and two target images
// keyed by the letters E and F. E pairs targetE.img with the source's ntfsCluster, and F pairs
// targetF.img with its fatSector.
class CloneDriverTest : public ::testing::Test {
 protected:
  // gtest runs this once for the whole suite, before the first test's SetUp.
  static void SetUpTestSuite() { clonetest::EnterPrivateNetwork(); }
  void SetUp() override {
    source_ = clonetest::MakeSourceDisk(machine_, 0);
    targets_ = {{'E', {machine_.dir().File("targetE.img"), source_.ntfsCluster}},
                {'F', {machine_.dir().File("targetF.img"), source_.fatSector}}};
  }
  // The caller's port is always overwritten with CLONE_PORT, because Arguments passes the driver
  // only the receiver's address and no port.
  std::unique_ptr<clonetest::FakeReceiver> StartReceiver(clonetest::FakeReceiverOptions options = {}) {
    options.port = CLONE_PORT;
    return std::make_unique<clonetest::FakeReceiver>(std::move(options), targets_);
  }
  // The NTFS volume gets the lowercase letter e and the FAT volume an uppercase F; the usage test
  // below shows that the driver compares letters without case.
  std::vector<std::string> Arguments(const std::string& driver) const {
    return {driver, "--receiver", "127.0.0.1", "--volume", source_.ntfsPath + "=e", "--volume", source_.fatPath + "=F",
            "--compress", "--interval-ms", "20"};
  }

  clonetest::MachineFixture machine_;
  clonetest::SourceDisk source_;
  std::map<char, clonetest::FakeTarget> targets_;
};

// Runs a pass without --encrypt while still feeding a line on stdin, which the driver must accept.
// Progress lines must end at 100%, and each target must hold the same bytes as its source volume.
TEST_F(CloneDriverTest, AMigrationPassRunsToCompletionWithProgress) {
  auto receiver = StartReceiver();
  auto args = Arguments(CLONE_DRIVER_FILE);
  args.push_back("--pass-stdin");
  const auto result = clonetest::RunCommand(args, "unused pass phrase\n");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("progress "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("migrate pass: completed, 100%"), std::string::npos) << result.output;
  // The last progress figure is the pass's own: 100 %.
  const size_t last = result.output.rfind("progress ");
  ASSERT_NE(last, std::string::npos);
  // 13 is the length of "progress 100%", so the last progress line must start with exactly that
  // text.
  EXPECT_EQ(result.output.compare(last, 13, "progress 100%"), 0) << result.output;
  EXPECT_NE(result.output.find("all passes completed"), std::string::npos);
  std::string why;
  // The NTFS volume is compared only over the byte count NtfsClusterBytes gives for the source
  // image, and the FAT volume over the whole size of its image file.
  EXPECT_TRUE(clonetest::SameVolumeBytes(source_.ntfsImage, targets_['E'].image, clonetest::NtfsClusterBytes(source_.ntfsImage), &why)) << why;
  EXPECT_TRUE(clonetest::SameVolumeBytes(source_.fatImage, targets_['F'].image, fs::file_size(source_.fatImage), &why)) << why;
}

// The fake receiver is set to report VLKC_DST_WRITE_ERROR (errorAfterData = 1). The driver must
// exit 1 and print that error's number and message.
TEST_F(CloneDriverTest, AReceiverErrorEndsWithItsMessage) {
  clonetest::FakeReceiverOptions options;
  options.errorAfterData = 1;
  options.errorStatus = VLKC_DST_WRITE_ERROR;
  auto receiver = StartReceiver(options);
  const auto result = clonetest::RunCommand(Arguments(CLONE_DRIVER_FILE));
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("error 2007: the receiver could not write to a target volume"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("migration not completed"), std::string::npos);
}

TEST_F(CloneDriverTest, AnEncryptedPassTakesItsPassPhraseFromAFile) {
  // The driver and the library in a folder of their own, with the client's
  // certificate and key in "config" beside them.
  const std::string folder = machine_.dir().File("bin");
  fs::create_directories(folder);
  const std::string driver = folder + "/clone-driver";
  fs::copy_file(CLONE_DRIVER_FILE, driver);
  fs::copy_file(fs::path(CLONE_DRIVER_FILE).parent_path() / "libVelkasp.so", folder + "/libVelkasp.so");
  // The client's config goes beside the driver in bin/config and the receiver's in the separate
  // server folder; only the boolean argument differs between the two calls.
  clonetest::WriteStreamConfig(folder + "/config", false);
  clonetest::WriteStreamConfig(machine_.dir().File("server"), true);
  const std::string passFile = machine_.dir().File("pass.txt");
  // The file ends in CRLF, so the driver must strip the line ending before the pass phrase can
  // unlock the key that the receiver's options expect.
  clonetest::WriteFileBytes(passFile, clonetest::SharedCertificates().passPhrase + "\r\n");

  clonetest::FakeReceiverOptions options;
  options.tls = true;
  options.configDir = machine_.dir().File("server") + "/";
  options.passPhrase = clonetest::SharedCertificates().passPhrase;
  auto receiver = StartReceiver(options);
  auto args = Arguments(driver);
  // "/Logs/" is checked below as a folder under the driver's own folder, so the driver must
  // resolve that path against its own location.
  args.insert(args.end(), {"--encrypt", "--pass-file", passFile, "--log-path", "/Logs/"});
  const auto result = clonetest::RunCommand(args);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_FALSE(fs::is_empty(folder + "/Logs"));
  // The pass phrase never reaches the log.
  for (const auto& entry : fs::directory_iterator(folder + "/Logs")) {
    EXPECT_EQ(clonetest::ReadFileBytes(entry.path()).find(clonetest::SharedCertificates().passPhrase), std::string::npos);
  }
}

// Each case swaps one key pair or the pass phrase so that the mutual TLS setup fails in one
// particular way, and the driver's output must name that cause.
TEST_F(CloneDriverTest, ACertificateFailureNamesItsCause) {
  const auto& set = clonetest::SharedCertificates();
  struct Case {
    const char* name;
    clonetest::KeyPair server, client;
    std::string cause;
    std::string passPhrase;
    bool namesKey = false;  // the cause ends with the client key's path
  } cases[] = {
      {"receiver certificate from another CA", set.foreignServer, set.client,
       "cause: the receiver's certificate is not accepted by the CA in ", set.passPhrase},
      {"client certificate refused by the receiver", set.server, set.foreignClient,
       "cause: the receiver refused this client's certificate", set.passPhrase},
      {"wrong pass phrase", set.server, set.client, "cause: the pass phrase does not unlock the client key ",
       "not-" + set.passPhrase, true},
  };
  // round numbers this round's folders bin0 and server0, then bin1 and server1, and so on. It is
  // read for folder and post-incremented for serverConfig, so both names in one round share a
  // number.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = machine_.dir().File("bin" + std::to_string(round));
    const std::string serverConfig = machine_.dir().File("server" + std::to_string(round++));
    fs::create_directories(folder + "/config");
    fs::create_directories(serverConfig);
    const std::string driver = folder + "/clone-driver";
    fs::copy_file(CLONE_DRIVER_FILE, driver);
    fs::copy_file(fs::path(CLONE_DRIVER_FILE).parent_path() / "libVelkasp.so", folder + "/libVelkasp.so");
    const auto put = [](const std::string& from, const std::string& to) { fs::copy_file(from, to, fs::copy_options::overwrite_existing); };
    // Both sides always get the same CA file; only the key pairs and the pass phrase differ
    // between cases.
    put(set.caCert, folder + "/config/ca_v2.pem");
    put(c.client.cert, folder + "/config/cert_v2.pem");
    put(c.client.key, folder + "/config/prikey_v2.pem");
    put(set.caCert, serverConfig + "/ca_v2.pem");
    put(c.server.cert, serverConfig + "/cert_data_v2.pem");
    put(c.server.key, serverConfig + "/prikey_data_v2.pem");
    clonetest::FakeReceiverOptions options;
    options.tls = true;
    options.configDir = serverConfig + "/";
    options.passPhrase = set.passPhrase;
    auto receiver = StartReceiver(options);
    auto args = Arguments(driver);
    args.insert(args.end(), {"--encrypt", "--pass-stdin"});
    const auto result = clonetest::RunCommand(args, c.passPhrase + "\n");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // For the wrong pass phrase the expected cause is followed by the path of this round's client
    // key.
    const std::string cause = c.namesKey ? c.cause + folder + "/config/prikey_v2.pem" : c.cause;
    EXPECT_NE(result.output.find(cause), std::string::npos) << result.output;
  }
}

// Listens on the clone port and closes every connection as soon as it is
// accepted, until destroyed.
class ClosingListener {
 public:
  // Binds to loopback on CLONE_PORT with SO_REUSEADDR. listening() reports whether both bind and
  // listen succeeded, and the test checks it before starting the driver.
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(CLONE_PORT);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 8) == 0;
    // poll waits at most 50 ms, so the thread rechecks stop_ at least that often. The destructor
    // sets stop_, joins the thread and only then closes fd_, so the thread never polls a closed
    // descriptor.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The connection is closed before any TLS byte is exchanged, so the driver's handshake
        // meets an immediate end of stream.
        if (client >= 0) close(client);
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  // Atomic because the destructor writes it while the accept thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS receiver that closes the connection at once: the driver, started as
// from a shell (SIGPIPE at its default action), is not ended by a signal and
// says what happened.
TEST_F(CloneDriverTest, AReceiverThatClosesAtOnceIsNamedAndEndsNoProgram) {
  const std::string folder = machine_.dir().File("bin");
  fs::create_directories(folder);
  const std::string driver = folder + "/clone-driver";
  fs::copy_file(CLONE_DRIVER_FILE, driver);
  fs::copy_file(fs::path(CLONE_DRIVER_FILE).parent_path() / "libVelkasp.so", folder + "/libVelkasp.so");
  clonetest::WriteStreamConfig(folder + "/config", false);
  ClosingListener receiver;
  ASSERT_TRUE(receiver.listening());
  auto args = Arguments(driver);
  args.insert(args.end(), {"--encrypt", "--pass-stdin"});
  const auto result = clonetest::RunCommandAsFromShell(args, clonetest::SharedCertificates().passPhrase + "\n");
  // The test needs an ordinary exit code of 1 together with the named cause, which shows the
  // driver was not ended by a signal.
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("cause: the receiver closed the connection during the TLS handshake"),
            std::string::npos)
      << result.output;
}

// No receiver is started in this test. Every case must exit 2, with "clone-driver: " and the
// reason ending in a newline.
TEST_F(CloneDriverTest, UsageErrorsAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {"same target letter twice", {CLONE_DRIVER_FILE, "--receiver", "127.0.0.1", "--volume", source_.ntfsPath + "=E", "--volume", source_.fatPath + "=e"}, "target letter E is given twice"},
      {"no receiver", {CLONE_DRIVER_FILE, "--volume", source_.ntfsPath + "=E"}, "no receiver address (--receiver)"},
      {"no volume", {CLONE_DRIVER_FILE, "--receiver", "127.0.0.1"}, "no source volume (--volume)"},
      {"volume without letter", {CLONE_DRIVER_FILE, "--receiver", "127.0.0.1", "--volume", source_.ntfsPath}, "--volume takes PATH=LETTER (a path of at most 260 characters): " + source_.ntfsPath},
      {"pass phrase on the command line", {CLONE_DRIVER_FILE, "--receiver", "127.0.0.1", "--volume", source_.ntfsPath + "=E", "--password", "x"}, "unknown argument --password"},
      {"unknown pass", {CLONE_DRIVER_FILE, "--receiver", "127.0.0.1", "--volume", source_.ntfsPath + "=E", "--pass", "copy"}, "unknown pass copy (migrate, rerun or sync)"},
      {"option without value", {CLONE_DRIVER_FILE, "--volume", source_.ntfsPath + "=E", "--receiver"}, "--receiver needs a value"},
      {"two pass phrase sources", {CLONE_DRIVER_FILE, "--receiver", "127.0.0.1", "--volume", source_.ntfsPath + "=E", "--pass-stdin", "--pass-file", "p"}, "--pass-file and --pass-stdin exclude each other"},
      {"pass phrase file missing", {CLONE_DRIVER_FILE, "--receiver", "127.0.0.1", "--volume", source_.ntfsPath + "=E", "--pass-file", machine_.dir().File("none")}, "the pass phrase file " + machine_.dir().File("none") + " cannot be opened: No such file or directory"},
  };
  // The first case shows that E and e count as the same target letter. --password is refused as
  // unknown, so the pass phrase can only come from stdin or a file.
  for (const auto& c : cases) {
    const auto result = clonetest::RunCommand(c.args);
    EXPECT_EQ(result.exitCode, 2) << c.name << ": " << result.output;
    EXPECT_NE(result.output.find("clone-driver: " + c.why + "\n"), std::string::npos) << c.name << ": " << result.output;
  }
  // Asking for help is no error: the usage text on standard output, exit 0.
  const auto help = clonetest::RunCommand({CLONE_DRIVER_FILE, "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.output;
  // rfind from position 0 succeeds only when the output begins with the usage line.
  EXPECT_EQ(help.output.rfind("usage: clone-driver", 0), 0u) << help.output;
}

// A pass that fails on a source volume or a target letter names it.
TEST_F(CloneDriverTest, AVolumeOrLetterFailureNamesIt) {
  // A volume path the test expects not to exist on this machine, written with escaped backslashes.
  const std::string missing = "\\\\?\\Volume{0badc0de-0000-4000-8000-000000000000}\\";
  struct Case {
    const char* name;
    std::vector<std::string> volumes;
    std::string error, cause;
  } cases[] = {
      {"volume that does not exist", {missing + "=E"}, "error 1012: ",
       "cause: the source volume " + missing + " does not exist on this machine"},
      {"letter the receiver lacks", {source_.ntfsPath + "=G"}, "error 2005: ",
       "cause: the receiver has no target volume for letter G "},
      {"one of two letters the receiver lacks", {source_.ntfsPath + "=E", source_.fatPath + "=H"}, "error 2005: ",
       "cause: the receiver has no target volume for one of the letters E, H "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each iteration starts its own receiver, which is destroyed at the end of that iteration
    // before the next one takes the port.
    auto receiver = StartReceiver();
    // Unlike Arguments there is no --compress here, and the volumes come from the case.
    std::vector<std::string> args = {CLONE_DRIVER_FILE, "--receiver", "127.0.0.1", "--interval-ms", "20"};
    for (const auto& v : c.volumes) args.insert(args.end(), {"--volume", v});
    const auto result = clonetest::RunCommand(args);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(c.error), std::string::npos) << result.output;
    // The letter causes end in a space, so the driver's message must go on after the letters. The
    // two-letter case lists both E and H, although only H lacks a target in targets_.
    EXPECT_NE(result.output.find(c.cause), std::string::npos) << result.output;
  }
}

}  // namespace
