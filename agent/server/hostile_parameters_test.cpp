// Hostile parameters sent to the agent's commands over TLS by the migration
// client, as any peer could send them: command separators, quotes, line
// breaks, traversal, overlong values, numbers out of range, repeated keys.
// Every case must end without success, run no tool at all and leave the
// disks and the agent's folder as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "command.h"
#include "disk_images.h"
#include "hive_builder.h"

namespace {

// One mebibyte in bytes, used for the disk image sizes.
constexpr uint64_t kMiB = 1ull << 20;
// 512-byte sectors, so a partition starting at sector 2048 begins 1 MiB into the disk.
constexpr uint64_t kSectorsPerMiB = 2048;
// The client's exit code for a command that succeeded; every case must end with a different code.
constexpr int kClientOk = 0;

// The search resumes one character after each hit, so overlapping hits count: "aaa" holds "aa"
// twice.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Two 32 MiB MBR disks with one 20 MiB partition each, plus a SYSTEM hive, make up the machine.
// Their hashes are taken before the agent starts and compared after all cases, so any write to
// them fails the test.
TEST(HostileParameters, RefusedBeforeAnyToolRuns) {
  agenttest::AgentFixture agent;
  clonetest::MachineFixture& machine = agent.machine();
  const std::string disk0 = machine.dir().File("system.img");
  clonetest::MakePartitionedDisk(disk0, 32 * kMiB, clonetest::PartitionTable::Mbr, {{2048, 20 * kSectorsPerMiB, "7"}});
  machine.AddDisk(0, disk0);
  const std::string disk1 = machine.dir().File("target.img");
  clonetest::MakePartitionedDisk(disk1, 32 * kMiB, clonetest::PartitionTable::Mbr, {{2048, 20 * kSectorsPerMiB, "7"}});
  machine.AddDisk(1, disk1);
  const std::string hive = machine.dir().File("SYSTEM");
  clonetest::WriteSystemHive(hive, 1, 2);
  machine.SetSystemHive(hive);
  // Tools are taken from the folder of CMD_BINARY, so any command the agent hands to cmd leaves
  // "output cmd:" lines in the agent's log.
  machine.SetToolsFolder(std::filesystem::path(CMD_BINARY).parent_path().string());
  machine.Write();
  const std::vector<std::string> hashed = {disk0, disk1, hive};
  auto hashes = [&] {
    std::string all;
    // The sha256sum outputs are joined, file names included, so one string compares all three
    // files at once.
    for (const auto& file : hashed) all += clonetest::RunChecked({"sha256sum", file});
    return all;
  };
  const std::string before = hashes();
  // ASSERT ends the test here if the agent cannot serve, since no case could reach it.
  ASSERT_TRUE(agent.StartServing());

  const auto& certs = agent.certs();
  // Each case runs the migration client with the agent's CA and the client's certificate; the pass
  // phrase goes to its stdin, and the case's keyword and key=value parameters are appended after
  // the fixed options.
  auto poll = [&](const std::vector<std::string>& command) {
    std::vector<std::string> argv = {MIGRATION_CLIENT_BINARY, "--port", std::to_string(agent.port()), "--ca",
                                     certs.caCert, "--cert", certs.client.cert, "--key", certs.client.key,
                                     "--pass-stdin", "--poll", "--interval", "20"};
    argv.insert(argv.end(), command.begin(), command.end());
    return clonetest::RunCommand(argv, certs.passPhrase + "\n");
  };
  // Longer than any of the agent's fields, used to test overflowing values.
  const std::string overlong(600, 'A');
  // Each row is a keyword followed by its parameters; most hold one hostile value among otherwise
  // plausible ones, so the refusal can be traced to that value.
  const std::vector<std::vector<std::string>> cases = {
      // DISKPART: every field of every action.
      {"DISKPART", "disk=1 & echo x", "partitiontype=convert", "disktype=gpt"},
      {"DISKPART", "disk=1", "partitiontype=convert", "disktype=gpt\r"},
      {"DISKPART", "disk=1", "partitiontype=convert", "disktype=gpt|mbr"},
      {"DISKPART", "disk=100", "partitiontype=primary", "size=10", "letter=E"},
      {"DISKPART", "disk=-1", "partitiontype=primary", "size=10", "letter=E"},
      {"DISKPART", "disk=1", "partitiontype=primary", "size=9999999999999", "letter=E"},
      {"DISKPART", "disk=1", "partitiontype=primary", "size=10", "letter=E", "align=18446744073709551617"},
      {"DISKPART", "disk=1", "partitiontype=primary", "size=10", "letter=C:\\..\\x"},
      {"DISKPART", "disk=1", "partitiontype=primary", "size=10", "letter=" + overlong},
      {"DISKPART", "disk=1", "partitiontype=primary", "size=10", "letter=E\" \"F"},
      {"DISKPART", "disk=1", "partitiontype=primary", "size=10"},
      {"DISKPART", "disk=1", "partitiontype=primary", "size=10", "letter=E", "letter=%PATH%"},
      {"DISKPART", "disk=1", "partitiontype=active", "letter=1 & exit"},
      {"DISKPART", "disk=1", "partitiontype=active", "letter=1000"},
      {"DISKPART", "disk=1", "partitiontype=signature", "disksignature=\"1A2B3C4D\""},
      {"DISKPART", "disk=1", "partitiontype=signature", "disksignature=1A2B3C4D^"},
      {"DISKPART", "partitiontype=remove", "letter=E<F"},
      {"DISKPART", "partitiontype=remove", "letter=C:\\"},
      {"DISKPART", "partitiontype=modifyvolnames", "letter=B & C"},
      // FORMAT: letter, file system and the params slots.
      {"FORMAT", "letter=E", "fs=NTFS", "param=/Q & del x"},
      {"FORMAT", "letter=E", "fs=NTFS", "param=/V:a^b"},
      {"FORMAT", "letter=E", "fs=NTFS", "param=/V:" + std::string(300, 'a')},
      {"FORMAT", "letter=E", "fs=NTFS", "param=..\\x"},
      {"FORMAT", "letter=E:", "fs=NTFS"},
      {"FORMAT", "letter=E", "fs=NTFS%PATH%"},
      {"FORMAT", "letter=E", "fs=NTFS>x"},
      {"FORMAT", "fs=NTFS"},
      // BCDEDIT and BOOTINI: letters and digits only.
      {"BCDEDIT", "param=C: & x", "param=D:", "firmware=UEFI", "isfs61=true"},
      {"BCDEDIT", "param=C:\\..", "param=D:", "firmware=BIOS", "isfs61=true"},
      {"BCDEDIT", "param=C:", "param=D:", "param=E:", "firmware=BIOS", "isfs61=true"},
      {"BCDEDIT", "param=" + overlong, "firmware=BIOS", "isfs61=true"},
      {"BOOTINI", "disknumber=10", "parnumber=1", "bootvol=C"},
      {"BOOTINI", "disknumber=0", "parnumber=1", "bootvol=C:\\..\\"},
      {"BOOTINI", "disknumber=0", "parnumber=1|2", "bootvol=C"},
      {"BOOTINI", "disknumber=0", "parnumber=1"},
      // REG and the mounted devices: drives and word-character paths only.
      {"REG", "actiontype=openstackdriver", "partitionvalue=D: & x", "sysdir=D:\\Windows\\System32",
       "windowsversion=2012"},
      {"REG", "actiontype=openstackdriver", "partitionvalue=D:", "sysdir=D:\\Windows\\..\\..\\x",
       "windowsversion=2012"},
      {"REG", "actiontype=openstackdriver", "partitionvalue=D:", "sysdir=D:\\Win\"dows", "windowsversion=2012"},
      {"REG", "actiontype=repair", "partitionvalue=D:", "sysdir=D:\\Windows\\System32", "windowsversion=2012"},
      {"MOUNTED_DEVICES", "regsavepath=C:\\..\\x", "mounteddevices=E:,F:;"},
      {"MOUNTED_DEVICES", "regsavepath=C:\\x\" & y", "mounteddevices=E:,F:;"},
      {"RESTORE_MOUNTED_DEVICES", "regsavepath=/etc"},
      {"RESTORE_MOUNTED_DEVICES", "regsavepath=C:\\x & y"},
      {"SERVICE_FORBID", "servicelist=a&b"},
      // The volume records and the receiver's notice.
      {"GET_VOLUME_INFO", "volinfors=E & x"},
      {"GET_VOLUME_INFO", "volinfors=Q"},
      {"GET_VOLUME_INFO"},
      {"RESTORE_VOLUME_INFO", "volinfors=E,1,0,0,0,0,0,0;F|G"},
      {"RESTORE_VOLUME_INFO", "volinfors=E,1,18446744073709551615,1,0,0,0,0"},
      {"RESTORE_VOLUME_INFO", "volinfors=" + overlong},
      {"RESTORE_VOLUME_INFO"},
      {"SNAP_COMPLETE_NOTICE", "snapnotice=yes & x"},
      {"SNAP_COMPLETE_NOTICE", "snapnotice=" + std::string(60, 'y')},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each part is cut to 60 characters, so the 600-character values do not flood the failure
    // messages.
    for (const auto& part : c) shown += part.substr(0, 60) + " ";
    const auto result = poll(c);
    EXPECT_NE(result.exitCode, kClientOk) << shown << "\n" << result.output;
    // No case may produce an answer containing ",ok,100".
    EXPECT_EQ(result.output.find(",ok,100"), std::string::npos) << shown << "\n" << result.output;
  }
  // Every refusal must leave the agent serving.
  EXPECT_TRUE(agent.Running());
  // Nothing was handed to cmd: no batch file, no diskpart script.
  const std::string log = agent.LogText();
  // Zero such lines means no case got as far as running a command.
  EXPECT_EQ(Count(log, "output cmd:"), 0u) << log;
  // No diskpart journal may appear in the state folder.
  EXPECT_FALSE(std::filesystem::exists(machine.StateFolder() + "/diskpart-journal.txt"));
  // Disks and hive must be byte for byte as they were before the cases ran.
  EXPECT_EQ(hashes(), before);
}

}  // namespace
