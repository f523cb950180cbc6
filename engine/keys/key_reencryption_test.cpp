// Re-encryption of RSA keys, judged by the openssl command line and by the
// TLS stream that loads the result.
#include "key_reencryption.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "certificates.h"
#include "clone_exports.h"
#include "command.h"
#include "ssl_stream.h"
#include "temp_dir.h"

namespace {

using clonetest::ReadFileBytes;
using clonetest::RunChecked;
using clonetest::RunCommand;
using clonetest::WriteFileBytes;

constexpr const char* kNewPassPhrase = "n3w-Pass:phrase";
constexpr const char* kEncryptedHeaders =
    "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,";

class KeyReencryptionTest : public ::testing::Test {
 protected:
  // An unencrypted RSA key made by openssl: PKCS#8 or the traditional form.
  std::string MakeRsaKey(int bits, bool traditional) {
    const std::string pkcs8 = dir_.File("rsa" + std::to_string(bits) + ".pem");
    if (!std::filesystem::exists(pkcs8)) {
      RunChecked({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                  "rsa_keygen_bits:" + std::to_string(bits), "-out", pkcs8});
    }
    if (!traditional) return ReadFileBytes(pkcs8);
    return RunChecked({"openssl", "rsa", "-in", pkcs8, "-traditional"});
  }
  std::string Modulus(const std::string& keyFile, const std::string& passFile = "") {
    std::vector<std::string> argv = {"openssl", "rsa", "-in", keyFile, "-noout", "-modulus"};
    if (!passFile.empty()) argv.insert(argv.end(), {"-passin", "file:" + passFile});
    return RunChecked(argv);
  }
  // Re-encrypts `pem` through the export; the text and its reported length.
  std::string Reencrypt(const std::string& pem) {
    std::string out(kReencryptedKeyCapacity, '\x5A');
    int length = -1;
    EXPECT_EQ(nt_set_password(kNewPassPhrase, pem.c_str(), out.data(), &length), 0);
    EXPECT_GT(length, 0);
    EXPECT_EQ(out.find('\0'), static_cast<size_t>(length));
    return out.substr(0, static_cast<size_t>(length));
  }
  std::string PassFile(const std::string& phrase) {
    const std::string file = dir_.File("pass-" + std::to_string(++files_));
    WriteFileBytes(file, phrase + "\n");
    return file;
  }

  clonetest::TempDir dir_;
  int files_ = 0;
};

TEST_F(KeyReencryptionTest, RsaKeysOfBothFormsComeBackEncryptedUnderTheNewPhrase) {
  const std::string newPass = PassFile(kNewPassPhrase);
  const std::string wrongPass = PassFile("wrong-phrase");
  for (const int bits : {2048, 4096}) {
    for (const bool traditional : {false, true}) {
      const std::string label = std::to_string(bits) + (traditional ? " traditional" : " pkcs8");
      const std::string input = dir_.File("in.pem");
      WriteFileBytes(input, MakeRsaKey(bits, traditional));
      const std::string text = Reencrypt(ReadFileBytes(input));
      EXPECT_EQ(text.rfind(kEncryptedHeaders, 0), 0u) << label << "\n" << text;
      const std::string output = dir_.File("out.pem");
      WriteFileBytes(output, text);
      EXPECT_EQ(RunCommand({"openssl", "pkey", "-in", output, "-passin", "file:" + newPass, "-noout"}).exitCode, 0)
          << label;
      EXPECT_NE(RunCommand({"openssl", "pkey", "-in", output, "-passin", "file:" + wrongPass, "-noout"}).exitCode, 0)
          << label;
      EXPECT_EQ(Modulus(output, newPass), Modulus(input)) << label;
    }
  }
  // A new IV each time: two texts of one key differ and both open.
  const std::string key = MakeRsaKey(2048, false);
  EXPECT_NE(Reencrypt(key), Reencrypt(key));
}

TEST_F(KeyReencryptionTest, TheReencryptedKeyServesTheTlsStream) {
  const auto& certificates = clonetest::SharedCertificates();
  const std::string passFile = PassFile(certificates.passPhrase);
  const std::string plain = RunChecked({"openssl", "pkey", "-in", certificates.server.key, "-passin", "file:" + passFile});
  const std::string server = dir_.File("server") + "/", client = dir_.File("client") + "/";
  for (const std::string& folder : {server, client}) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(certificates.caCert, folder + "ca_v2.pem");
  }
  std::filesystem::copy_file(certificates.server.cert, server + "cert_data_v2.pem");
  WriteFileBytes(server + "prikey_data_v2.pem", Reencrypt(plain));
  std::filesystem::copy_file(certificates.client.cert, client + "cert_v2.pem");
  std::filesystem::copy_file(certificates.client.key, client + "prikey_v2.pem");

  SSLStream listener;
  listener.setConfigDir(server);
  listener.setHandshakeTimeout(10000);
  ASSERT_EQ(listener.init(VSOCKET_TYPE_SERVER, "0.0.0.0", kNewPassPhrase, 0), 0);
  auto accepted = std::async(std::launch::async, [&] { return listener.acceptClient(); });
  SSLStream caller;
  caller.setConfigDir(client);
  ASSERT_EQ(caller.init(VSOCKET_TYPE_CLIENT, "127.0.0.1", certificates.passPhrase.c_str(), listener.listeningPort()),
            0);
  ASSERT_EQ(accepted.get(), 1);
  EXPECT_EQ(caller.write("k", 1), 1);
  char byte = 0;
  EXPECT_EQ(listener.read(&byte, 1), 1);
  EXPECT_EQ(byte, 'k');
}

TEST_F(KeyReencryptionTest, RefusedInputs) {
  const std::string key = MakeRsaKey(2048, true);
  const std::string ec = RunChecked({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  char out[kReencryptedKeyCapacity];
  int length = 0;
  struct Case {
    const char* name;
    const char* pass;
    const char* pem;
    char* out;
    int* length;
  } cases[] = {
      {"garbage", kNewPassPhrase, "-----BEGIN RSA PRIVATE KEY-----\nnot base64\n-----END RSA PRIVATE KEY-----\n", out,
       &length},
      {"an EC key", kNewPassPhrase, ec.c_str(), out, &length},
      {"an empty pass phrase", "", key.c_str(), out, &length},
      {"no pass phrase", nullptr, key.c_str(), out, &length},
      {"no key", kNewPassPhrase, nullptr, out, &length},
      {"no output", kNewPassPhrase, key.c_str(), nullptr, &length},
      {"no length", kNewPassPhrase, key.c_str(), out, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(nt_set_password(c.pass, c.pem, c.out, c.length), 1) << c.name;

  // Output larger than the buffer is refused and nothing lands past it.
  std::string small(1001, '\x5A');
  EXPECT_EQ(ReencryptPrivateKey(kNewPassPhrase, key.c_str(), small.data(), &length, 1000), 1);
  EXPECT_EQ(small[1000], '\x5A');
}

// An encrypted input fails at once, also for a process with a terminal to
// ask on: the child runs on a pseudo-terminal and must end without a prompt.
TEST_F(KeyReencryptionTest, AnEncryptedInputNeverPromptsOnATerminal) {
  const std::string passFile = PassFile("old-phrase");
  const std::string pkcs8 = dir_.File("enc8.pem"), traditional = dir_.File("enc1.pem");
  WriteFileBytes(dir_.File("plain.pem"), MakeRsaKey(2048, false));
  RunChecked({"openssl", "pkey", "-in", dir_.File("plain.pem"), "-aes-256-cbc", "-passout", "file:" + passFile,
              "-out", pkcs8});
  RunChecked({"openssl", "rsa", "-in", dir_.File("plain.pem"), "-aes256", "-traditional", "-passout",
              "file:" + passFile, "-out", traditional});
  for (const std::string& file : {pkcs8, traditional}) {
    const std::string pem = ReadFileBytes(file);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      char out[kReencryptedKeyCapacity];
      int length = 0;
      _exit(ReencryptPrivateKey(kNewPassPhrase, pem.c_str(), out, &length));
    }
    // A hang guard, not a timing: a prompt would wait on the terminal for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string shown;
    int status = 0;
    pid_t ended = 0;
    while (ended == 0 && shown.find("pass phrase") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{terminal, POLLIN, 0};
      char buffer[256];
      if (poll(&p, 1, 100) > 0) {
        const ssize_t n = read(terminal, buffer, sizeof(buffer));
        if (n > 0) shown.append(buffer, static_cast<size_t>(n));
      }
      ended = waitpid(child, &status, WNOHANG);
    }
    if (ended == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    close(terminal);
    EXPECT_EQ(ended, child) << file << " still waits; the terminal shows: " << shown;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << file;
    EXPECT_EQ(shown.find("pass phrase"), std::string::npos) << shown;
  }
}

}  // namespace
