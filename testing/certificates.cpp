/*
 * Builds three signing authorities with the openssl command line, each with its own ca database
 * folder, and issues server and client pairs with fixed validity windows. An authority must make
 * its root before it issues, since Issue signs with the certificate and key MakeRoot records.
 * SharedCertificates makes one set per machine user under a file lock and later rebuilds its paths
 * by name through SetIn.
 */
#include "certificates.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "command.h"
#include "temp_dir.h"

namespace clonetest {
namespace {

// Validity bounds in the form openssl ca takes for -startdate and -enddate; the expired window
// lies wholly before the valid window's start.
constexpr const char* kValidStart = "20240101000000Z";
constexpr const char* kValidEnd = "20491231000000Z";
constexpr const char* kExpiredStart = "20200101000000Z";
constexpr const char* kExpiredEnd = "20210101000000Z";

// One signing authority: its folder with the openssl ca database.
class Authority {
 public:
  Authority(const std::string& folder, const std::string& name, const std::string& passFile)
      : dir_(folder + "/" + name + "_db"), name_(name), passFile_(passFile) {
    // The database openssl ca needs: an empty index, a serial file whose first value is 1000, read
    // as hex, and newcerts for its copies.
    std::filesystem::create_directories(dir_ + "/newcerts");
    WriteFileBytes(dir_ + "/index.txt", "");
    WriteFileBytes(dir_ + "/serial", "1000\n");
    // With copy_extensions = none a certificate's extensions come only from the section named by
    // -extensions; unique_subject = no lets one CA issue two certificates with the same subject,
    // as happens because every server profile gets the common name localhost.
    WriteFileBytes(dir_ + "/ca.cnf",
                   "[ ca ]\ndefault_ca = CA_default\n"
                   "[ CA_default ]\ndir = " + dir_ +
                       "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\nserial = $dir/serial\n"
                       "default_md = sha256\npolicy = policy_any\nunique_subject = no\ncopy_extensions = none\n"
                       "[ policy_any ]\ncommonName = supplied\n"
                       "[ v3_ca ]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                       "subjectKeyIdentifier = hash\n"
                       "[ server ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature,keyEncipherment\n"
                       "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1\n"
                       "[ client ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature,keyEncipherment\n"
                       "extendedKeyUsage = clientAuth\n");
  }

  // Generates an encrypted key and a request for `cn`.
  void NewRequest(const std::string& keyOut, const std::string& csrOut, const std::string& cn) {
    RunChecked({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-aes-256-cbc", "-pass", "file:" + passFile_, "-out", keyOut});
    RunChecked({"openssl", "req", "-new", "-key", keyOut, "-passin", "file:" + passFile_, "-subj", "/CN=" + cn,
                "-out", csrOut});
  }

  // Self-signs this authority's certificate.
  void MakeRoot(const std::string& certOut, const std::string& keyOut, const char* start, const char* end) {
    const std::string csr = dir_ + "/root.csr";
    NewRequest(keyOut, csr, name_);
    // Self-signed with the v3_ca section; keeping the paths below lets Issue sign with this root
    // afterwards.
    RunChecked({"openssl", "ca", "-batch", "-notext", "-config", dir_ + "/ca.cnf", "-selfsign", "-keyfile", keyOut,
                "-passin", "file:" + passFile_, "-extensions", "v3_ca", "-startdate", start, "-enddate", end, "-in",
                csr, "-out", certOut});
    cert_ = certOut;
    key_ = keyOut;
  }

  KeyPair Issue(const std::string& folder, const std::string& name, const std::string& profile, const char* start,
                const char* end) {
    KeyPair pair{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
    const std::string csr = dir_ + "/" + name + ".csr";
    // Server requests use the common name localhost, as the server section's subjectAltName does;
    // other profiles use the file name.
    NewRequest(pair.key, csr, profile == "server" ? "localhost" : name);
    RunChecked({"openssl", "ca", "-batch", "-notext", "-config", dir_ + "/ca.cnf", "-cert", cert_, "-keyfile", key_,
                "-passin", "file:" + passFile_, "-extensions", profile, "-startdate", start, "-enddate", end, "-in",
                csr, "-out", pair.cert});
    return pair;
  }

 private:
  std::string dir_, name_, passFile_, cert_, key_;
};

}  // namespace

CertificateSet MakeCertificates(const std::string& folder, const std::string& passPhrase) {
  CertificateSet set;
  set.folder = folder;
  set.passPhrase = passPhrase;
  std::filesystem::create_directories(folder);
  const std::string passFile = folder + "/pass.txt";
  // openssl reads the pass phrase through the file: form; the file is removed once every key
  // exists, leaving the phrase only in the returned set.
  WriteFileBytes(passFile, passPhrase + "\n");

  Authority ca(folder, "ca", passFile);
  set.caCert = folder + "/ca.pem";
  ca.MakeRoot(set.caCert, folder + "/ca.key", kValidStart, kValidEnd);
  set.server = ca.Issue(folder, "server", "server", kValidStart, kValidEnd);
  set.client = ca.Issue(folder, "client", "client", kValidStart, kValidEnd);
  set.expiredServer = ca.Issue(folder, "expired_server", "server", kExpiredStart, kExpiredEnd);
  set.expiredClient = ca.Issue(folder, "expired_client", "client", kExpiredStart, kExpiredEnd);

  Authority expired(folder, "expired_ca", passFile);
  set.expiredCaCert = folder + "/expired_ca.pem";
  expired.MakeRoot(set.expiredCaCert, folder + "/expired_ca.key", kExpiredStart, kExpiredEnd);
  set.serverOfExpiredCa = expired.Issue(folder, "server_of_expired_ca", "server", kValidStart, kValidEnd);

  Authority foreign(folder, "foreign_ca", passFile);
  set.foreignCaCert = folder + "/foreign_ca.pem";
  foreign.MakeRoot(set.foreignCaCert, folder + "/foreign_ca.key", kValidStart, kValidEnd);
  set.foreignServer = foreign.Issue(folder, "foreign_server", "server", kValidStart, kValidEnd);
  set.foreignClient = foreign.Issue(folder, "foreign_client", "client", kValidStart, kValidEnd);

  // A standalone key under the same pass phrase, with no certificate issued for it.
  set.otherKey = folder + "/other.key";
  RunChecked({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes-256-cbc",
              "-pass", "file:" + passFile, "-out", set.otherKey});
  std::filesystem::remove(passFile);
  return set;
}

namespace {

// The paths of a set made in `folder` (the names MakeCertificates uses).
CertificateSet SetIn(const std::string& folder, const std::string& passPhrase) {
  // Only paths are rebuilt here and no openssl command runs, so the names must match those
  // MakeCertificates and Issue write.
  auto pair = [&](const std::string& name) { return KeyPair{folder + "/" + name + ".pem", folder + "/" + name + ".key"}; };
  CertificateSet set;
  set.folder = folder;
  set.passPhrase = passPhrase;
  set.caCert = folder + "/ca.pem";
  set.server = pair("server");
  set.client = pair("client");
  set.expiredServer = pair("expired_server");
  set.expiredClient = pair("expired_client");
  set.expiredCaCert = folder + "/expired_ca.pem";
  set.serverOfExpiredCa = pair("server_of_expired_ca");
  set.foreignCaCert = folder + "/foreign_ca.pem";
  set.foreignServer = pair("foreign_server");
  set.foreignClient = pair("foreign_client");
  set.otherKey = folder + "/other.key";
  return set;
}

}  // namespace

const CertificateSet& SharedCertificates() {
  // Key generation takes seconds, and every test runs in a process of its
  // own: the set is made once per machine user in the temporary folder,
  // under a file lock, and reused by later test programs.
  static const CertificateSet set = [] {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when set and non-empty; the user id keeps each user's set apart, e.g.
    // uid 1000 under /tmp gives /tmp/clonetest-certs-v1-1000.
    const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/clonetest-certs-v1-" + std::to_string(getuid());
    const std::string done = base + "/complete";
    const std::string passPhrase = "test-pass-phrase";
    // The marker is checked before and after taking the lock, so a program that waited while
    // another built the set reuses it instead of rebuilding.
    if (!std::filesystem::exists(done)) {
      const int lock = open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (lock >= 0) flock(lock, LOCK_EX);
      if (!std::filesystem::exists(done)) {
        std::error_code ec;
        // Clears any folder left by a build that stopped before writing the marker.
        std::filesystem::remove_all(base, ec);
        MakeCertificates(base, passPhrase);
        // Written last, so the marker exists only once the whole set is made.
        WriteFileBytes(done, "1");
      }
      // Closing the descriptor releases the flock; when open fails, the build goes ahead without
      // the lock.
      if (lock >= 0) close(lock);
    }
    return SetIn(base, passPhrase);
  }();
  return set;
}

}  // namespace clonetest
