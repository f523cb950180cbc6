#include "agent_server.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "agent_fixture.h"
#include "agent_limits.h"
#include "command.h"

namespace {

namespace fs = std::filesystem;
using agenttest::AgentFixture;

constexpr const char* kEnd = "\nENDFLAG\n";

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string Frame(const std::string& keyword) { return "CONNHEAD\nCMD\n" + keyword + "\nENDFLAG\n"; }

TEST(AgentStartupTest, PassphrasesArrivingLateAreTakenAndTheFilesDeleted) {
  AgentFixture agent;
  agent.Start();
  const std::string need = agent.configFolder() + "/passwd.need";
  ASSERT_TRUE(WaitForFile(need));
  EXPECT_EQ(fs::status(need).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Rows without the marker are not taken yet.
  clonetest::WriteFileBytes(agent.configFolder() + "/passwd_mgmt.row", agent.certs().passPhrase + "\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(fs::exists(need));
  agent.HandOverPassphrases(agent.certs().passPhrase + "\r");  // Windows line end
  ASSERT_TRUE(agent.WaitListening());
  for (const char* name : {"passwd_mgmt.row", "passwd_data.row", "passwd.done", "passwd.need"}) {
    EXPECT_FALSE(fs::exists(agent.configFolder() + "/" + name)) << name;
  }
  // The key opened with the pass phrase read: commands are served.
  EXPECT_EQ(agent.Send("CONNECT"), "CONNECT,ok");
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("<< Succeeded to save password for private key."), std::string::npos);
  EXPECT_EQ(log.find(agent.certs().passPhrase), std::string::npos);
  EXPECT_EQ(log.find("data-pass"), std::string::npos);
}

// Once the agent holds the pass phrases, a crash dump of it cannot show them.
TEST(AgentStartupTest, HoldingThePassphrasesKeepsTheProcessOutOfDumps) {
  clonetest::MachineFixture machine;
  const std::string config = machine.AddDrive('C') + "/qevWindowesAgent/bin/Korvast/config";
  fs::create_directories(config);
  machine.Write();
  clonetest::WriteFileBytes(config + "/passwd_mgmt.row", "mgmt-pass\n");
  clonetest::WriteFileBytes(config + "/passwd_data.row", "data-pass\n");
  clonetest::WriteFileBytes(config + "/passwd.done", "");
  AgentTimings().passwordPollMs = 1;
  ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  ASSERT_EQ(waitPassword(kMaxPassphraseLength), 0);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

TEST(AgentStartupTest, MissingDataPassphraseEndsWithExitCodeZero) {
  AgentFixture agent;
  clonetest::WriteFileBytes(agent.configFolder() + "/passwd_mgmt.row", "secret\n");
  clonetest::WriteFileBytes(agent.configFolder() + "/passwd.done", "");
  agent.Start();
  EXPECT_EQ(agent.WaitExit(), 0);
  EXPECT_NE(agent.LogText().find("Can't save or remove pwd file, start Korvast Fail."), std::string::npos);
}

// What the agent needs before it listens is checked once the pass phrases
// are read: TLS files that cannot serve a connection, and a machine
// description that cannot be read, end it with exit code 1 and a line on
// standard error naming the file and the reason; it never listens.
TEST(AgentStartupTest, UnusableFilesEndStartupNamingTheFileAndTheReason) {
  struct Case {
    const char* name;
    std::function<void(AgentFixture&)> spoil;
    std::string passPhrase;  // empty: the right one
    const char* file;
    const char* reason;
  };
  const auto remove = [](const char* name) {
    return [name](AgentFixture& agent) { fs::remove(agent.bin() + "/config/" + name); };
  };
  const Case cases[] = {
      {"no CA file", remove("ca_v2.pem"), "", "ca_v2.pem", "No such file or directory"},
      {"no certificate", remove("cert_mgmt_v2.pem"), "", "cert_mgmt_v2.pem", "No such file or directory"},
      {"no key", remove("prikey_mgmt_v2.pem"), "", "prikey_mgmt_v2.pem", "No such file or directory"},
      {"wrong pass phrase", [](AgentFixture&) {}, "not-the-pass-phrase", "prikey_mgmt_v2.pem", "bad decrypt"},
      {"key of another certificate",
       [](AgentFixture& agent) {
         fs::copy_file(agent.certs().otherKey, agent.bin() + "/config/prikey_mgmt_v2.pem",
                       fs::copy_options::overwrite_existing);
       },
       "", "prikey_mgmt_v2.pem", "does not match"},
      {"machine description missing",
       [](AgentFixture& agent) { fs::remove(agent.machine().DescriptionPath()); }, "", "machine.json",
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFixture agent;
    agent.HandOverPassphrases(c.passPhrase.empty() ? agent.certs().passPhrase : c.passPhrase);
    c.spoil(agent);
    agent.Start();
    EXPECT_EQ(agent.WaitExit(), 1);
    const std::string output = agent.Output();
    EXPECT_NE(output.find(c.file), std::string::npos) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    EXPECT_EQ(output.find(agent.certs().passPhrase), std::string::npos);
  }
}

struct ConfCase {
  const char* name;
  std::string conf;
  const char* logLine;
};
void PrintTo(const ConfCase& c, std::ostream* os) { *os << c.name; }

class AgentConfTest : public ::testing::TestWithParam<ConfCase> {};

// A configuration that cannot give a listening socket ends the agent with
// exit code 1 and an ERROR line; it never listens on a wrong port.
TEST_P(AgentConfTest, BadListeningConfigurationFailsStartup) {
  AgentFixture agent;
  agent.WriteConf(GetParam().conf);
  agent.HandOverPassphrases(agent.certs().passPhrase);
  agent.Start();
  EXPECT_EQ(agent.WaitExit(), 1);
  const std::string log = agent.LogText();
  EXPECT_NE(log.find(GetParam().logLine), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to initialize server socket. Use netstat -an to check the port 8899"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentConfTest,
    ::testing::Values(ConfCase{"PortZero", "ipv6=False\nserverPort=0\n", "Server Port conf is not a port number: 0"},
                      ConfCase{"PortTooBig", "ipv6=False\nserverPort=70000\n", "is not a port number: 70000"},
                      ConfCase{"PortNoDigits", "ipv6=False\nserverPort=abc\n", "is not a port number: abc"},
                      ConfCase{"BlankBeforeEquals", "ipv6=False\nserverPort =8899\n", "is not a port number: =8899"},
                      ConfCase{"NoIpv6Line", "serverPort=8899\n", "Ipv6 Flag is not exist."},
                      ConfCase{"LongLineHidesPort", "ipv6=False\n" + std::string(2047, 'x') + "\nserverPort=8899\n",
                               "Server Port conf not exist."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentCommandTest, AnswersAndTaskStateOverTls) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  EXPECT_EQ(agent.Send("QUERY"), ",ok,0");
  EXPECT_EQ(agent.Send("CONNECT"), "CONNECT,ok");
  EXPECT_EQ(agent.Send("QUERY"), "CONNECT,ok,0");
  EXPECT_EQ(agent.Send("GET_VERSION"), "GET_VERSION,ok,6.1.7");
  EXPECT_EQ(agent.Send("GET_MIGRATE_REAL_SPEED"), "GET_MIGRATE_REAL_SPEED,ok,0.000000");
  EXPECT_EQ(agent.Send("GET_MIGRATE_AVE_SPEED"), "GET_MIGRATE_AVE_SPEED,ok,0.000000");
  // A long command is acknowledged; its outcome comes through QUERY.
  EXPECT_EQ(agent.Send("FORMAT", {"disk=1"}), "Data receive");
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    answer = agent.Send("QUERY");
    if (answer != "DISK_FDISKANDMKFS,ok,0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Without a letter and a file system nothing runs.
  EXPECT_EQ(answer, "DISK_FDISKANDMKFS,fail,ErrorCode=MIGRATE_ERROR_FORMAT,\"\",\"\",\"\"");
  // A rejected frame marks the task failed without touching "ok".
  EXPECT_EQ(agent.Send("GET_VERSION"), "GET_VERSION,ok,6.1.7");
  EXPECT_EQ(agent.SendRaw("CONNHEAD\nCMD\nQuery\nENDFLAG\n"), std::string("the string format is not right") + kEnd);
  EXPECT_EQ(agent.Send("QUERY"), "GET_VERSION,ok");
  // A FILE message is released without a reply.
  EXPECT_EQ(agent.SendRaw("CONNHEAD\nFILE\nx.log\n12\n").rfind("ERROR: the agent closed the connection without a reply", 0),
            0u);
  EXPECT_EQ(agent.Send("SET_MIGRATE_SPEED_FINISH"), "Data receive");
}

TEST(AgentCommandTest, RejectedFramesGetTheExactRejectionBytes) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  const std::string reject = std::string("the string format is not right") + kEnd;
  const std::string cases[] = {
      "CONNHEAD\ncmd\nQUERY\nENDFLAG\n",
      "CONNHEAD\nCMD\r\nQUERY\nENDFLAG\n",
      "HEAD\nCMD\nQUERY\nENDFLAG\n",
      "CONNHEAD\nCMD\nQUERY\nENDFLAG \n",
      "CONNHEAD\nFILE\nx.log\n1a\n",
      "CONNHEAD\nCMD\nQUERY\n" + std::string(4100, 'a') + "\nENDFLAG\n",  // fills the read buffer
  };
  for (const auto& c : cases) EXPECT_EQ(agent.SendRaw(c), reject) << c.substr(0, 40);
  EXPECT_EQ(agent.Send("CONNECT"), "CONNECT,ok");
}

// The client and the agent agree on the limit: a message of at most 4095
// bytes (the receive buffer of 4096 with its terminator) is a command.
TEST(AgentCommandTest, CommandLengthLimitIsSharedByClientAndAgent) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  const std::string reject = std::string("the string format is not right") + kEnd;
  const std::string head = "CONNHEAD\nCMD\nCONNECT\n";
  for (size_t length : {4094u, 4095u, 4096u}) {
    SCOPED_TRACE(length);
    const bool accepted = length <= 4095;
    const std::string param = "a=" + std::string(length - head.size() - 2 - 9, 'x');
    std::string frame, error;
    EXPECT_EQ(migration::BuildCommandFrame("CONNECT", {param}, &frame, &error), accepted) << error;
    frame = head + param + "\nENDFLAG\n";
    ASSERT_EQ(frame.size(), length);
    EXPECT_EQ(agent.SendRaw(frame), accepted ? std::string("CONNECT,ok") + kEnd : reject);
  }
}

// A message longer than one TLS record is refused with the whole rejection:
// text, end flag and close-notify (the agent reads the rest first instead
// of closing under it).
TEST(AgentCommandTest, OversizedMessageGetsTheWholeRejection) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  const std::string reject = std::string("the string format is not right") + kEnd;
  for (size_t size : {20000u, 100000u}) {
    SCOPED_TRACE(size);
    bool closeNotify = false;
    EXPECT_EQ(agent.SendRaw("CONNHEAD\nCMD\nCONNECT\na=" + std::string(size, 'x') + kEnd, &closeNotify), reject);
    EXPECT_TRUE(closeNotify);
  }
  EXPECT_EQ(agent.Send("CONNECT"), "CONNECT,ok");
}

// Hundreds of connections that never start a handshake, under a limit of
// 128 descriptors: the agent keeps only a bounded number of them waiting,
// serves a real client, and stays up once they are gone. The accept loop
// and the connection threads share the register of waiting connections, so
// this also runs under ThreadSanitizer.
TEST(AgentCommandTest, ConcurrentIdleConnectionsCannotExhaustTheDescriptors) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing({"prlimit", "--nofile=128", "--"}));
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(agent.port()));
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << i;
    idle.push_back(s);
    // Paced, so that the listen backlog does not overflow: a dropped SYN
    // would cost the test a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(agent.Send("GET_VERSION"), "GET_VERSION,ok,6.1.7");
  for (int s : idle) close(s);
  EXPECT_EQ(agent.Send("CONNECT"), "CONNECT,ok");
  EXPECT_TRUE(agent.Running());
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("Too many connections without a command"), std::string::npos);
  EXPECT_EQ(log.find("generateSSLContext failed"), std::string::npos);
  agent.Stop();
  EXPECT_EQ(agent.Output().find("ThreadSanitizer"), std::string::npos) << agent.Output();
}

TEST(AgentCommandTest, RefusedClientsDoNotStopTheServer) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  const auto& certs = agent.certs();
  auto none = agent.Client();
  none.certFile.clear();
  none.keyFile.clear();
  const migration::ClientConfig refused[] = {none, agent.Client(certs.expiredClient), agent.Client(certs.foreignClient)};
  for (const auto& client : refused) {
    EXPECT_EQ(agent.SendWith(client, "CONNECT").rfind("ERROR: ", 0), 0u) << client.certFile;
    EXPECT_EQ(agent.Send("GET_VERSION"), "GET_VERSION,ok,6.1.7") << client.certFile;
  }
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("Last verify cert fail."), std::string::npos);
  EXPECT_NE(log.find("Failed to accept ssl socket with error"), std::string::npos);
}

TEST(AgentCommandTest, OpensslClientIsServed) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  clonetest::TempDir dir;
  clonetest::WriteFileBytes(dir.File("pass"), agent.certs().passPhrase + "\n");
  const auto result = clonetest::RunCommand(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(agent.port()), "-quiet", "-tls1_2", "-CAfile",
       agent.certs().caCert, "-cert", agent.certs().client.cert, "-key", agent.certs().client.key, "-pass",
       "file:" + dir.File("pass"), "-verify_return_error"},
      Frame("GET_VERSION"));
  EXPECT_NE(result.output.find(std::string("GET_VERSION,ok,6.1.7") + kEnd), std::string::npos) << result.output;
}

TEST(AgentCommandTest, Ipv6Loopback) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool haveIpv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (probe >= 0) close(probe);
  if (!haveIpv6) GTEST_SKIP() << "no ::1 on this machine";
  AgentFixture agent;
  agent.WriteConf("ipv6=True\r\nserverPort=" + std::to_string(agent.port()) + "\r\n");
  agent.HandOverPassphrases(agent.certs().passPhrase);
  agent.Start();
  ASSERT_TRUE(agent.WaitListening("::1"));
  auto client = agent.Client();
  client.host = "::1";
  EXPECT_EQ(agent.SendWith(client, "CONNECT"), "CONNECT,ok");
  EXPECT_NE(agent.LogText().find("IPV6 flag is set."), std::string::npos);
}

std::vector<migration::LogFile> CollectLogs(const AgentFixture& agent, std::string* raw) {
  *raw = agent.SendRaw(Frame("COLLECTLOGS"));
  std::vector<migration::LogFile> files;
  std::string error;
  EXPECT_TRUE(migration::ParseCollectLogs(*raw, &files, &error)) << error << raw->substr(0, 200);
  return files;
}

TEST(AgentCommandTest, CollectLogsFramesEveryLogFileBelowTheAgentFolder) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  clonetest::TempDir outside;
  clonetest::WriteFileBytes(outside.File("secret.log"), "outside");
  fs::create_directories(agent.bin() + "/sub/deeper");
  clonetest::WriteFileBytes(agent.bin() + "/a.log", "alpha");
  clonetest::WriteFileBytes(agent.bin() + "/sub/deeper/b.log", std::string("b\0b", 3));
  clonetest::WriteFileBytes(agent.bin() + "/c.txt", "not a log");
  clonetest::WriteFileBytes(agent.bin() + "/d.LOG", "wrong case");
  clonetest::WriteFileBytes(agent.bin() + "/e,f.log", "a comma would break the header");
  fs::create_symlink(outside.File("secret.log"), agent.bin() + "/link.log");
  fs::create_directory_symlink(outside.path(), agent.bin() + "/linkdir");
  std::string raw;
  const auto files = CollectLogs(agent, &raw);
  std::set<std::string> names;
  for (const auto& f : files) {
    names.insert(f.name);
    if (f.name == "a.log") {
      EXPECT_EQ(f.bytes, "alpha");
    }
    if (f.name == "b.log") {
      EXPECT_EQ(f.bytes, std::string("b\0b", 3));
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"Korvast.log", "a.log", "b.log"}));
  EXPECT_NE(agent.LogText().find("log file " + agent.bin() + "/e,f.log is not sent"), std::string::npos);
  EXPECT_NE(raw.find("FILE,a.log,5,alpha"), std::string::npos);
  EXPECT_NE(raw.find(std::string("FILE,b.log,3,b\0b", 16)), std::string::npos);
  EXPECT_EQ(raw.substr(raw.size() - 9), kEnd);
}

TEST(AgentCommandTest, CollectLogsCapsAFileAt30MiB) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  {
    std::ofstream big(agent.bin() + "/big.log", std::ios::binary);
    big.seekp(40 * 1024 * 1024 - 1);
    big.put('z');
  }
  std::string raw;
  const auto files = CollectLogs(agent, &raw);
  ASSERT_EQ(files.size(), 2u);
  const auto& big = files[0].name == "big.log" ? files[0] : files[1];
  EXPECT_EQ(big.name, "big.log");
  EXPECT_EQ(big.bytes, std::string(31457280, '\0'));
  EXPECT_NE(raw.find("FILE,big.log,31457280,"), std::string::npos);
}

// The agent's own log goes first, whatever the folder's order, so it is
// always among the eight.
TEST(AgentCommandTest, CollectLogsSendsAtMostEightFilesTheAgentsOwnFirst) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  for (int i = 0; i < 30; ++i) clonetest::WriteFileBytes(agent.bin() + "/f" + std::to_string(i) + ".log", "x");
  std::string raw;
  const auto files = CollectLogs(agent, &raw);
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0].name, "Korvast.log");
  for (size_t i = 1; i < files.size(); ++i) EXPECT_NE(files[i].name, "Korvast.log");
}

TEST(AgentCommandTest, CollectLogsWithoutLogFilesSendsOnlyTheEndFlag) {
  AgentFixture agent;
  // A log configuration that points nowhere writable is not needed: remove
  // the agent's own log after start-up.
  ASSERT_TRUE(agent.StartServing());
  fs::remove_all(agent.bin() + "/Logs");
  EXPECT_EQ(agent.SendRaw(Frame("COLLECTLOGS")), kEnd);
}

}  // namespace

namespace {

// The client program: pass phrase on standard input, polling, log files.
TEST(AgentCommandTest, MigrationClientProgram) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  clonetest::TempDir out;
  const auto& certs = agent.certs();
  const std::vector<std::string> base = {MIGRATION_CLIENT_BINARY, "--port", std::to_string(agent.port()), "--ca",
                                         certs.caCert, "--cert", certs.client.cert, "--key", certs.client.key,
                                         "--pass-stdin"};
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return clonetest::RunCommand(argv, certs.passPhrase + "\n");
  };
  auto version = run({"GET_VERSION"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output, "GET_VERSION,ok,6.1.7\n");
  auto poll = run({"--poll", "--interval", "100", "BCDEDIT", "letter=C"});
  EXPECT_EQ(poll.exitCode, 2);
  EXPECT_EQ(poll.output.rfind("Data receive\n", 0), 0u) << poll.output;
  EXPECT_NE(poll.output.find("Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_BCDEDIT"), std::string::npos);
  // The failure in words, under the command's own name.
  EXPECT_NE(poll.output.find("migration-client: BCDEDIT failed: the boot configuration could not be rewritten "
                             "(ErrorCode=MIGRATE_ERROR_BCDEDIT)"),
            std::string::npos)
      << poll.output;
  EXPECT_NE(poll.output.find("[published as task Configure_MODIFY]\n"), std::string::npos) << poll.output;
  // DISKPART's partition work is published under FORMAT's task name; the
  // client shows it as DISKPART. The system disk is refused.
  auto diskpart = run({"--poll", "--interval", "100", "DISKPART", "disk=0", "partitiontype=convert", "disktype=mbr"});
  EXPECT_EQ(diskpart.exitCode, 2) << diskpart.output;
  EXPECT_NE(diskpart.output.find("migration-client: DISKPART failed: the disk could not be converted to the partition "
                                 "style asked (ErrorCode=MIGRATE_ERROR_CONVERT)"),
            std::string::npos)
      << diskpart.output;
  EXPECT_NE(diskpart.output.find("[published as task DISK_FDISKANDMKFS]"), std::string::npos) << diskpart.output;
  // A keyword the agent does not know is refused, and so is the run.
  auto unknown = run({"FROBNICATE"});
  EXPECT_EQ(unknown.exitCode, 1) << unknown.output;
  EXPECT_NE(unknown.output.find("the string format is not right\n"), std::string::npos) << unknown.output;
  EXPECT_NE(unknown.output.find("migration-client: the agent refused FROBNICATE: it is not one of the agent's commands"),
            std::string::npos)
      << unknown.output;
  auto help = clonetest::RunCommand({MIGRATION_CLIENT_BINARY, "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.output;
  EXPECT_EQ(help.output.rfind("usage: migration-client", 0), 0u) << help.output;
  clonetest::WriteFileBytes(agent.bin() + "/a.log", "alpha");
  // "ok" without progress (left by a refused frame) ends a poll without success.
  EXPECT_EQ(agent.Send("GET_VERSION"), "GET_VERSION,ok,6.1.7");
  agent.SendRaw("CONNHEAD\nCMD\nQuery\nENDFLAG\n");
  auto ended = run({"--poll", "--interval", "100", "QUERY"});
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_NE(ended.output.find("GET_VERSION,ok\n"), std::string::npos) << ended.output;
  // A command that publishes nothing leaves QUERY at progress 0: the poll
  // ends at its deadline (the outer bound only guards the test).
  auto timeoutRun = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"timeout", "30"};
    argv.insert(argv.end(), base.begin(), base.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    return clonetest::RunCommand(argv, certs.passPhrase + "\n");
  };
  auto endless = timeoutRun({"--poll", "--interval", "100", "--deadline", "1", "GET_VERSION"});
  EXPECT_EQ(endless.exitCode, 3) << endless.output;
  EXPECT_NE(endless.output.find("GET_VERSION,ok,0\n"), std::string::npos) << endless.output;
  EXPECT_NE(endless.output.find("still runs after 1 s"), std::string::npos) << endless.output;
  auto logs = run({"--logs-dir", out.File("logs"), "COLLECTLOGS"});
  EXPECT_EQ(logs.exitCode, 0) << logs.output;
  EXPECT_EQ(clonetest::ReadFileBytes(out.File("logs/a.log")), "alpha");
  std::vector<std::string> wrong = base;
  wrong.push_back("CONNECT");
  auto refused = clonetest::RunCommand(wrong, "not-the-pass-phrase\n");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("wrong pass phrase?"), std::string::npos) << refused.output;
}

}  // namespace

namespace {

// Clients in parallel: QUERY races the command threads that publish. Under
// ThreadSanitizer the agent reports races on its output.
TEST(AgentCommandTest, ConcurrentClientsAndCommandThreads) {
  AgentFixture agent;
  ASSERT_TRUE(agent.StartServing());
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string reply = (i + t) % 2 ? agent.Send("QUERY") : agent.Send("REG", {"letter=C"});
        if (reply.rfind("ERROR", 0) == 0 || reply.empty()) ++bad;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
  std::string answer;
  for (int i = 0; i < 100 && (answer = agent.Send("QUERY")) == "Configure_MODIFY,ok,0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, "Configure_MODIFY,fail,ErrorCode=MIGRATE_ERROR_REG_PARAMETER");
  agent.Stop();
  EXPECT_EQ(agent.Output().find("ThreadSanitizer"), std::string::npos) << agent.Output();
}

}  // namespace

namespace {

// A peer that trickles its bytes, one at a time with a pause, on a socket
// pair whose other end the connection thread serves in this process.
class TricklingPeer {
 public:
  TricklingPeer() {
    const clonetest::TempDir* dir = &dir_;
    const auto& certs = clonetest::SharedCertificates();
    fs::create_directories(dir->File("config"));
    fs::copy_file(certs.caCert, dir->File("config/ca_v2.pem"));
    fs::copy_file(certs.server.cert, dir->File("config/cert_mgmt_v2.pem"));
    fs::copy_file(certs.server.key, dir->File("config/prikey_mgmt_v2.pem"));
    const std::string folder = dir->path() + "/";
    std::snprintf(g_exeDir, sizeof(g_exeDir), "%s", folder.c_str());
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  ~TricklingPeer() {
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // Starts the connection thread on the agent's end, as the accept loop does.
  void StartAgent(CommonData* record) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    ASSERT_TRUE(generateSSLContext(ctx, clonetest::SharedCertificates().passPhrase.c_str()));
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    SSL_set_fd(ssl, fds_[0]);
    auto* param = new TaskThreadParam();
    param->ssl = ssl;
    param->pCommonData = record;
    agent_ = std::thread([this, param] {
      processOneClientThread(param);
      agentDone_ = true;
    });
  }
  // Hangs up and waits for the connection thread to end.
  void JoinAgent() {
    shutdown(fds_[1], SHUT_RDWR);
    if (agent_.joinable()) agent_.join();
  }

  // Sends `bytes` one by one; returns how many went out before the agent
  // closed its end.
  size_t Trickle(const std::string& bytes, std::chrono::milliseconds pause) {
    size_t sent = 0;
    for (char c : bytes) {
      if (agentDone_ || send(fds_[1], static_cast<const void*>(&c), 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      std::this_thread::sleep_for(pause);
    }
    return sent;
  }
  int peerFd() const { return fds_[1]; }

 private:
  clonetest::TempDir dir_;
  int fds_[2] = {-1, -1};
  std::thread agent_;
  std::atomic<bool> agentDone_{false};
};

// The client's first flight (its hello), produced in memory.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// A peer that trickles its handshake, or its command after the handshake,
// does not hold the connection thread beyond the connection deadline.
TEST(AgentConnectionTest, TricklingPeerIsDroppedAtTheDeadline) {
  const uint32_t savedTimeout = AgentTimings().connectionTimeoutSec;
  AgentTimings().connectionTimeoutSec = 1;
  constexpr auto kPause = std::chrono::milliseconds(40);
  {
    CommonData record;
    TricklingPeer peer;
    peer.StartAgent(&record);
    const std::string hello = ClientHello();
    ASSERT_GT(hello.size(), 100u);  // trickled, it would take over 4 s
    EXPECT_LT(peer.Trickle(hello, kPause), hello.size());
    peer.JoinAgent();
  }
  {
    CommonData record;
    TricklingPeer peer;
    peer.StartAgent(&record);
    const auto& certs = clonetest::SharedCertificates();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, certs.caCert.c_str(), nullptr);
    SSL_CTX_use_certificate_file(ctx, certs.client.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char*>(certs.passPhrase.c_str()));
    SSL_CTX_use_PrivateKey_file(ctx, certs.client.key.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, peer.peerFd());
    ASSERT_EQ(SSL_connect(ssl), 1);
    // The command's record, made in memory and trickled over the socket.
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, out);
    const std::string frame = Frame("CONNECT") + std::string(200, '\n');
    ASSERT_EQ(SSL_write(ssl, frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    const std::string command(data, static_cast<size_t>(n));
    EXPECT_LT(peer.Trickle(command, kPause), command.size());
    peer.JoinAgent();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  AgentTimings().connectionTimeoutSec = savedTimeout;
}

}  // namespace
