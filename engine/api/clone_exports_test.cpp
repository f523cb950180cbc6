// The exported interface: the symbol surface of the shared library, a host
// program that loads it, the crash report, and each export's refusals.
#include "clone_exports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "clone_job.h"
#include "clone_settings.h"
#include "command.h"
#include "crash_report.h"
#include "export_names.h"
#include "iphelper.h"
#include "log_writer.h"
#include "machine_fixture.h"
#include "source_disk.h"
#include "temp_dir.h"

namespace {

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary log folder. The trailing '/' is added because the log
    // writer is handed a folder path.
    std::filesystem::create_directories(dir_.File("Logs"));
    CLogWriter::SetLogFilePath((dir_.File("Logs") + "/").c_str(), true);
    CLogWriter::OpenLogFile();
  }
  clonetest::TempDir dir_;
};

TEST_F(ExportsTest, TheLibraryExportsExactlyTheTwentyTwoFunctions) {
  // Lists only the defined dynamic symbols; every output line has an address, a type and a name.
  const auto result = clonetest::RunCommand({"nm", "-D", "--defined-only", VELKASP_LIBRARY_FILE});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::set<std::string> names;
  std::istringstream lines(result.output);
  std::string address, type, name;
  while (lines >> address >> type >> name) names.insert(name);
  EXPECT_EQ(names, std::set<std::string>(std::begin(kVelkaspExports), std::end(kVelkaspExports)));
  EXPECT_EQ(names.size(), 22u);
}

TEST_F(ExportsTest, AHostProgramLoadsTheLibraryAndResolvesEveryExport) {
  // The host program is run in its "symbols" mode, which loads the library and resolves each
  // export by name.
  const auto result = clonetest::RunCommand({VELKASP_HOST_FILE, VELKASP_LIBRARY_FILE, "symbols"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // The expected text also records that nt_generated_password returned 0 when the host called it.
  EXPECT_NE(result.output.find("resolved 22 of 22; nt_generated_password -> 0"), std::string::npos) << result.output;
}

TEST_F(ExportsTest, ACrashWritesASmallPrivateReportBesideTheHost) {
  // The host runs from a folder of its own, where the report must appear.
  const std::string host = dir_.File("host");
  // The copy runs from the temporary folder, so a report written beside the host appears in dir_.
  std::filesystem::copy_file(VELKASP_HOST_FILE, host);
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  const auto result = clonetest::RunCommand({host, VELKASP_LIBRARY_FILE, "crash"});
  EXPECT_NE(result.exitCode, 0);
  const std::string report = dir_.File(kCrashReportName);
  struct stat info {};
  ASSERT_EQ(stat(report.c_str(), &info), 0) << result.output;
  // The report must be readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = clonetest::ReadFileBytes(report);
  EXPECT_NE(text.find("signal 11"), std::string::npos) << text;
  // The crash mode faults at address 0x10, and the report must name both that address and signal
  // 11.
  EXPECT_NE(text.find("address 0x10"), std::string::npos) << text;
  EXPECT_NE(text.find("backtrace:"), std::string::npos) << text;
  EXPECT_LT(text.size(), 64u * 1024);  // a report, not a memory dump
}

// Runs in the death test's child: the host's own handler must still run.
void HostHandler(int) {
  const int fd = open(getenv("CRASH_MARKER"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
  // Exit code 3 is what EXPECT_EXIT checks for, showing that control reached this handler.
  _exit(3);
}

TEST_F(ExportsTest, TheCrashHandlerChainsToTheHostsHandler) {
  const std::string report = dir_.File("report.dmp");
  const std::string marker = dir_.File("marker");
  // Set before the death test, so the child process inherits the variable.
  setenv("CRASH_MARKER", marker.c_str(), 1);
  EXPECT_EXIT(
      {
        signal(SIGSEGV, HostHandler);
        InstallCrashHandler(report);
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(3), "");
  // The marker is created in the child and checked in the parent, after the child has exited.
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_NE(clonetest::ReadFileBytes(report).find("signal 11"), std::string::npos);
}

TEST_F(ExportsTest, RefusedCallsReturnTheirFailureAndLeaveTheJobUntouched) {
  CNTFSCloneSrc* job = nullptr;
  // 3 is the null-parameter result, 1 is the generic error and 1001 is the open-volume error used
  // below.
  EXPECT_EQ(nt_clone_job_new(nullptr, false), 3);
  EXPECT_EQ(nt_clone_job_new(&job, true), 3);  // no job to re-initialise
  ASSERT_EQ(nt_clone_job_new(&job, false), 0);

  tagstCloneVolInfo volumes[27] = {};
  for (int i = 0; i < 27; ++i) {
    std::strcpy(volumes[i].srcVolName, "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\");
    // Drive letters wrap modulo 26, so the 27th volume reuses 'A'.
    volumes[i].dstPathName = static_cast<char>('A' + i % 26);
  }
  struct Case {
    const char* name;
    int result, expected;
  } cases[] = {
      {"connect without job", nt_clone_connect("127.0.0.1", "", false, nullptr), 3},
      {"connect without address", nt_clone_connect(nullptr, "", false, job), 3},
      {"connect without pass phrase", nt_clone_connect("127.0.0.1", nullptr, false, job), 3},
      {"start without job", nt_clone_start(volumes, 1, false, false, false, false, nullptr), 3},
      {"start without volumes", nt_clone_start(nullptr, 1, false, false, false, false, job), 3},
      {"start with 0 volumes", nt_clone_start(volumes, 0, false, false, false, false, job), 1},
      {"start with 27 volumes", nt_clone_start(volumes, 27, false, false, false, false, job), 1},
      {"sync without job", nt_clone_sync(volumes, 1, true, false, false, nullptr), 3},
      {"sync without volumes", nt_clone_sync(nullptr, 1, true, false, false, job), 3},
      {"sync with 27 volumes", nt_clone_sync(volumes, 27, true, false, false, job), 1},
      {"stop without job", nt_clone_stop(nullptr), 3},
      {"status without record", nt_clone_get_status(nullptr, job), 3},
      {"free without job", nt_clone_job_free(false, false, nullptr), 0},
      {"fat32 cluster size without name", nt_clone_get_fat32_cluster_size(nullptr), 1001},
      {"fat32 cluster size of a missing device", nt_clone_get_fat32_cluster_size("\\\\.\\Nothing9:"), 1001},
      {"disk number of a missing device", static_cast<int>(nt_get_disk_number("\\\\.\\Nothing9:")), 0},
      {"traffic control without a rate", nt_add_traffic_control(6, "1.2.3.4", 1, "5.6.7.8", 8900, 0), 1},
      {"generated password", nt_generated_password(8, nullptr), 1},
      {"set password", nt_set_password(nullptr, nullptr, nullptr, nullptr), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  nt_delete_traffic_control();
  EXPECT_FALSE(nt_check_monitor(nullptr, 1));
  EXPECT_FALSE(nt_check_monitor(volumes, 0));

  // 26 volumes pass the check (and then fail on the unknown volume).
  EXPECT_EQ(nt_clone_start(volumes, 26, false, false, false, false, job), VLKC_SRC_PREPARE_ERROR);
  stCloneStatus status{};
  EXPECT_EQ(nt_clone_get_status(&status, job), 0);
  EXPECT_EQ(status.ErrCode, VLKC_SRC_PREPARE_ERROR);

  // Without a receiver the connection fails.
  Settings().port = 1;
  EXPECT_EQ(nt_clone_connect("127.0.0.1", "", false, job), VLKC_SRC_SOCKET_ERROR);
  Settings().port = 8900;

  EXPECT_FALSE(nt_get_syncing(nullptr));
  EXPECT_EQ(nt_get_total_size(nullptr), 0u);
  EXPECT_EQ(nt_get_replicate_size(nullptr), 0u);
  nt_set_notice_snapshot(nullptr, true);
  nt_set_notice_snapshot(job, true);
  nt_set_stop_sync(job);
  EXPECT_FALSE(nt_is_wait_snapshot(job));
  EXPECT_FALSE(nt_is_wait_snapshot(nullptr));

  char mac[32];
  // 17 bytes is one less than kMacTextSize, so the call is refused.
  EXPECT_EQ(nt_get_mac_by_get_adapters_addresses(mac, 17), 1);
  EXPECT_EQ(nt_get_mac_by_get_adapters_addresses(nullptr, 18), 1);
  EXPECT_EQ(nt_get_mac_by_get_adapters_addresses(mac, sizeof(mac)), 0);
  // An empty string is accepted because a machine may have no qualifying adapter.
  EXPECT_TRUE(mac[0] == '\0' || std::strlen(mac) == 17) << mac;

  EXPECT_EQ(nt_clone_job_free(true, true, job), 0);
  EXPECT_EQ(nt_clone_job_free(true, true, job), 0);  // twice is harmless
  // The interface never deletes jobs, so the test deletes the one it created.
  delete job;
}

TEST_F(ExportsTest, VolumeQueriesAnswerFromTheDevice) {
  clonetest::MachineFixture machine;
  const clonetest::SourceDisk source = clonetest::MakeSourceDisk(machine, 0);
  auto device = [](std::string path) {
    // Dropping the last character turns the volume's root path into its device path.
    path.pop_back();  // the device, not its root folder
    return path;
  };
  EXPECT_EQ(nt_get_disk_number(device(source.ntfsPath).c_str()), 1u);
  EXPECT_EQ(nt_clone_get_fat32_cluster_size(device(source.fatPath).c_str()), 512);
  // An NTFS volume has no FAT32 BPB, so the call returns the BPB error code 1011 instead of a
  // size.
  EXPECT_EQ(nt_clone_get_fat32_cluster_size(device(source.ntfsPath).c_str()), 1011);
}

TEST_F(ExportsTest, TheMacAddressComesFromTheFirstQualifyingAdapter) {
  struct Adapter {
    const wchar_t* description;
    DWORD type;
    DWORD length;
    uint8_t firstAddressByte, secondAddressByte;
  };
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    const char* mac;  // null: none qualifies
  } cases[] = {
      {"first Ethernet", {{L"eth0", 6, 6, 10, 0}, {L"eth1", 6, 6, 10, 1}}, "02-00-00-00-00-00"},
      {"link-local skipped", {{L"eth0", 6, 6, 169, 254}, {L"eth1", 6, 6, 10, 1}}, "02-00-00-00-00-01"},
      {"0.0 skipped", {{L"eth0", 6, 6, 0, 0}, {L"eth1", 6, 6, 10, 1}}, "02-00-00-00-00-01"},
      {"Bluetooth skipped", {{L"Bluetooth Device", 6, 6, 10, 0}, {L"eth1", 6, 6, 10, 1}}, "02-00-00-00-00-01"},
      {"loopback and short addresses skipped", {{L"lo", 24, 6, 127, 0}, {L"x", 6, 8, 10, 0}}, nullptr},
  };
  for (const auto& c : cases) {
    // Every adapter gets one unicast address, and all of them live in parallel vectors that keep
    // the pointers valid while the list is checked.
    std::vector<IP_ADAPTER_ADDRESSES> list(c.adapters.size());
    std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast(c.adapters.size());
    std::vector<sockaddr_in> addresses(c.adapters.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const Adapter& a = c.adapters[i];
      addresses[i] = sockaddr_in{};
      addresses[i].sin_family = AF_INET;
      const uint8_t ip[4] = {a.firstAddressByte, a.secondAddressByte, 1, 2};
      std::memcpy(&addresses[i].sin_addr, ip, 4);
      unicast[i] = IP_ADAPTER_UNICAST_ADDRESS{};
      unicast[i].Address.lpSockaddr = reinterpret_cast<sockaddr*>(&addresses[i]);
      list[i] = IP_ADAPTER_ADDRESSES{};
      // Links each adapter to the next one; the last adapter ends the list.
      list[i].Next = i + 1 < list.size() ? &list[i + 1] : nullptr;
      list[i].FirstUnicastAddress = &unicast[i];
      list[i].Description = const_cast<WCHAR*>(a.description);
      list[i].IfType = a.type;
      list[i].PhysicalAddressLength = a.length;
      list[i].PhysicalAddress[0] = 2;
      // Byte 0 is 2 and byte 5 is the adapter's index, so the expected MAC text shows which
      // adapter was chosen.
      list[i].PhysicalAddress[5] = static_cast<BYTE>(i);
    }
    char out[18] = {};
    // The return value must be true exactly when a MAC is expected; for the last case, type 24 and
    // length 8 both fail the checks.
    EXPECT_EQ(SelectAdapterMac(list.data(), out, sizeof(out)), c.mac != nullptr) << c.name;
    EXPECT_STREQ(out, c.mac ? c.mac : "") << c.name;
  }
}

}  // namespace
