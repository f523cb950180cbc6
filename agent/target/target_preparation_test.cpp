// A whole target preparation through the agent, driven by the migration
// client as the migration service drives it: clean, convert, create,
// active, signature, format NTFS and FAT32, GET_VOLUME_INFO. Checked with
// sfdisk, ntfsinfo and fsck.fat on the disk images.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "command.h"
#include "disk_images.h"
#include "hive_builder.h"

namespace {

// 2048 sectors per MiB assumes 512-byte sectors, the unit sfdisk reports and the tests multiply
// by.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSectorsPerMiB = 2048;

TEST(TargetPreparation, PreparesTheTargetDiskThroughTheAgent) {
  agenttest::AgentFixture agent;
  clonetest::MachineFixture& machine = agent.machine();
  const std::string disk0 = machine.dir().File("system.img");
  // The system disk is a 64 MiB MBR image with one 40 MiB partition at sector 2048. Its hash is
  // taken before any command so its bytes can be compared at the end.
  clonetest::MakePartitionedDisk(disk0, 64 * kMiB, clonetest::PartitionTable::Mbr, {{2048, 40 * kSectorsPerMiB, "7"}});
  machine.AddDisk(0, disk0);
  const std::string disk1 = machine.dir().File("target1.img");
  // Target 1 starts as GPT so the convert step has something to change. Target 2 carries an MBR
  // table that the clean step must remove.
  clonetest::MakePartitionedDisk(disk1, 200 * kMiB, clonetest::PartitionTable::Gpt,
                                 {{2048, 20 * kSectorsPerMiB, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"}});
  machine.AddDisk(1, disk1);
  const std::string disk2 = machine.dir().File("target2.img");
  clonetest::MakePartitionedDisk(disk2, 64 * kMiB, clonetest::PartitionTable::Mbr, {{2048, 20 * kSectorsPerMiB, "7"}});
  machine.AddDisk(2, disk2);
  const std::string hive = machine.dir().File("SYSTEM");
  clonetest::WriteSystemHive(hive, 1, 3);
  machine.SetSystemHive(hive);
  // The agent runs its disk tools from the folder that holds the built command binary.
  machine.SetToolsFolder(std::filesystem::path(CMD_BINARY).parent_path().string());
  machine.Write();
  const std::string systemHash = clonetest::RunChecked({"sha256sum", disk0});
  ASSERT_TRUE(agent.StartServing());

  const auto& certs = agent.certs();
  // Each step runs the migration client in polling mode with the test certificates, feeding the
  // key's pass phrase on standard input. The output must contain the step's final answer.
  auto poll = [&](const std::vector<std::string>& command) {
    std::vector<std::string> argv = {MIGRATION_CLIENT_BINARY, "--port", std::to_string(agent.port()), "--ca",
                                     certs.caCert, "--cert", certs.client.cert, "--key", certs.client.key,
                                     "--pass-stdin", "--poll", "--interval", "50"};
    argv.insert(argv.end(), command.begin(), command.end());
    return clonetest::RunCommand(argv, certs.passPhrase + "\n");
  };
  struct Step {
    std::vector<std::string> command;
    const char* finalAnswer;
  };
  // Clean names no disk. The first partition uses align=0 and is checked below to start at 1 MiB.
  // The active step answers Configure_MODIFY rather than DISK_FDISKANDMKFS.
  const Step steps[] = {
      {{"DISKPART", "partitiontype=clean"}, "DISK_FDISKANDMKFS,ok,100"},
      {{"DISKPART", "disk=1", "partitiontype=convert", "disktype=mbr"}, "DISK_FDISKANDMKFS,ok,100"},
      {{"DISKPART", "disk=1", "partitiontype=primary", "size=40", "letter=E", "align=0"}, "DISK_FDISKANDMKFS,ok,100"},
      {{"DISKPART", "disk=1", "partitiontype=primary", "size=80", "letter=F", "align=1024"},
       "DISK_FDISKANDMKFS,ok,100"},
      {{"DISKPART", "disk=1", "partitiontype=active", "letter=1"}, "Configure_MODIFY,ok,100"},
      {{"DISKPART", "disk=1", "partitiontype=signature", "disksignature=0A0B0C0D"}, "DISK_FDISKANDMKFS,ok,100"},
      {{"FORMAT", "letter=E", "fs=NTFS", "param=/Q", "param=/A:4096"}, "DISK_FDISKANDMKFS,ok,100"},
      {{"FORMAT", "letter=F", "fs=FAT32", "param=/Q"}, "DISK_FDISKANDMKFS,ok,100"},
      {{"GET_VOLUME_INFO", "volinfors=E,F"}, "GET_VOLUME_INFO,ok,100,volName=E,partNum=1,partBeg=1048576,"},
  };
  for (const auto& step : steps) {
    const auto result = poll(step.command);
    EXPECT_EQ(result.exitCode, 0) << step.command[1] << ": " << result.output << agent.LogText();
    EXPECT_NE(result.output.find(step.finalAnswer), std::string::npos) << result.output;
  }

  // The system disk is untouched; the second target lost its table.
  EXPECT_EQ(clonetest::RunChecked({"sha256sum", disk0}), systemHash);
  // sfdisk fails to dump target 2 once the clean step has removed its table.
  EXPECT_NE(clonetest::RunCommand({"sfdisk", "-d", disk2}).exitCode, 0);
  const auto parts = clonetest::ReadPartitions(disk1);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].startSector, kSectorsPerMiB);
  EXPECT_EQ(parts[0].sizeSectors, 40 * kSectorsPerMiB);
  EXPECT_EQ(parts[1].sizeSectors, 80 * kSectorsPerMiB);
  EXPECT_TRUE(parts[0].bootable);
  EXPECT_FALSE(parts[1].bootable);
  const std::string dump = clonetest::RunChecked({"sfdisk", "-d", disk1});
  EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
  // The signature 0A0B0C0D given to the signature step appears as the MBR label id.
  EXPECT_NE(dump.find("label-id: 0x0a0b0c0d"), std::string::npos) << dump;

  // Each partition is copied out to its own image and checked there: NTFS for its 4096-byte
  // cluster size, FAT32 with a read-only fsck.
  const auto info = clonetest::CheckPartition(disk1, parts[0], machine.dir().File("e.img"), {"ntfsinfo", "-m"});
  EXPECT_NE(info.output.find("Cluster Size: 4096"), std::string::npos) << info.output;
  const auto fsck = clonetest::CheckPartition(disk1, parts[1], machine.dir().File("f.img"), {"fsck.fat", "-n"});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;

  // The volume lines for the receiver: placement from the table, end offsets.
  const std::string conf = clonetest::ReadFileBytes(agent.bin() + "/conf.ini");
  // Partition E starts at sector 2048 (1048576 bytes) and spans 40 MiB, so the line carries the
  // end 41 MiB = 42991616, not the length. It is followed by partition number 1.
  const std::string eLine = "VOLUME_INFO_E=1 1048576 " + std::to_string(41 * kMiB) + " 1 ";
  // F's start and end are derived from the table rather than fixed, because the 1024 alignment
  // decides where it begins.
  const std::string fLine = "VOLUME_INFO_F=1 " + std::to_string(parts[1].startSector * 512) + " " +
                            std::to_string((parts[1].startSector + parts[1].sizeSectors) * 512) + " 2 ";
  EXPECT_NE(conf.find(eLine), std::string::npos) << conf;
  EXPECT_NE(conf.find(fLine), std::string::npos) << conf;
  // The whole line is returned up to its newline, or an empty string when the head is missing, so
  // ends_with below fails in that case.
  auto lineOf = [&](const std::string& head) {
    const size_t at = conf.find(head);
    return at == std::string::npos ? std::string() : conf.substr(at, conf.find('\n', at) - at);
  };
  EXPECT_TRUE(lineOf(eLine).ends_with(" 1"));  // NTFS
  EXPECT_TRUE(lineOf(fLine).ends_with(" 2"));  // FAT32
}

}  // namespace
