// Volume information records: the line and result formats, the parameter
// parsers, and GET_VOLUME_INFO on a target disk partitioned and formatted
// by the diskpart and format stand-ins.
#include "volume_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "command.h"
#include "conf_file.h"
#include "disk_images.h"
#include "diskpart_script.h"
#include "machine_fixture.h"
#include "temp_dir.h"
#include "volume_info_commands.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

TEST(VolumeInfo, LineCarriesTheEndOffsetAndResultTheLength) {
  VolumeInfor r;
  r.volName = 'E';
  r.diskNum = 1;
  r.partBeg = kMiB;
  r.partLen = 2048 * kMiB;
  r.partNum = 2;
  r.totSect = 4194303;
  r.hidSect = 2048;
  r.secPerTra = 63;
  r.fsType = kFsNtfs;
  std::string line;
  ASSERT_TRUE(formVolumeInfoLine(r, &line));
  // The third number is the end offset: 1048576 + 2048 × 1048576 = 2148532224. The last number is
  // fsType 1 (NTFS). The result text below carries the length 2147483648 instead, and has neither
  // the disk number nor the file system.
  EXPECT_EQ(line, "VOLUME_INFO_E=1 1048576 2148532224 2 4194303 2048 63 1");
  EXPECT_EQ(formVolumeInfoResult(&r, 1),
            "volName=E,partNum=2,partBeg=1048576,partLen=2147483648,totSect=4194303,hidSect=2048,secPerTra=63");
  VolumeInfor two[2] = {r, r};
  two[1].volName = 'F';
  // Records in the result text are joined by a plain comma, so the second record's volName comes
  // right after the first record's secPerTra.
  EXPECT_NE(formVolumeInfoResult(two, 2).find("secPerTra=63,volName=F,"), std::string::npos);
  r.partLen = UINT64_MAX;
  // A start of 1048576 plus a length of UINT64_MAX does not fit in 64 bits, so no line is formed.
  EXPECT_FALSE(formVolumeInfoLine(r, &line));
}

TEST(VolumeInfo, LetterListOfGetVolumeInfo) {
  VolumeInfor records[kMaxVolumeInfors];
  int count = 0;
  // "C" and "xc" both contain a c and so stand for Y; "d" keeps its first character as it is.
  ASSERT_TRUE(parsVolumeName("C,D,xc,d", records, &count));
  ASSERT_EQ(count, 4);
  EXPECT_EQ(records[0].volName, 'Y');
  EXPECT_EQ(records[1].volName, 'D');
  EXPECT_EQ(records[2].volName, 'Y');
  EXPECT_EQ(records[3].volName, 'd');  // refused later, when it is measured
  std::string many = "E";
  for (int i = 1; i <= kMaxVolumeInfors; ++i) many += ",E";
  // The list holds 51 items, one more than kMaxVolumeInfors.
  EXPECT_FALSE(parsVolumeName(many.c_str(), records, &count));
}

// One trailing separator is allowed; any other empty item refuses the list.
TEST(VolumeInfo, TrailingSeparators) {
  VolumeInfor records[kMaxVolumeInfors];
  // A complete, valid restore record, reused to build the separator cases.
  const std::string record = "E,1,2,1048576,2147483648,4194303,2048,63,NTFS";
  struct Case {
    std::string text;
    bool restore;  // parsVolumeInfors, else parsVolumeName
    int count;     // -1: refused
  } cases[] = {
      {"E,F,", false, 2},       {"E,F", false, 2},       {"E,,F", false, -1},
      {",E", false, -1},        {"E,F,,", false, -1},    {"", false, -1},
      {",", false, -1},         {record + ";", true, 1}, {record + ";" + record, true, 2},
      {record + ";;", true, -1}, {";" + record, true, -1}, {record + ";;" + record, true, -1},
      {"", true, -1},
  };
  for (const auto& c : cases) {
    int count = 0;
    std::string error;
    const bool ok = c.restore ? parsVolumeInfors(c.text.c_str(), records, &count, &error)
                              : parsVolumeName(c.text.c_str(), records, &count);
    EXPECT_EQ(ok, c.count >= 0) << c.text;
    if (!ok) continue;
    EXPECT_EQ(count, c.count) << c.text;
    // Every accepted list uses only E and F, so any other letter would show that the items were
    // split in the wrong places.
    for (int i = 0; i < count; ++i) EXPECT_TRUE(records[i].volName >= 'E' && records[i].volName <= 'F') << c.text;
  }
}

TEST(VolumeInfo, RecordsOfRestoreVolumeInfo) {
  VolumeInfor records[kMaxVolumeInfors];
  int count = 0;
  std::string error;
  // The F record's tenth field "x" is ignored; the G record has only a letter and a disk, so all
  // its other fields stay 0.
  ASSERT_TRUE(parsVolumeInfors("E,1,2,1048576,2147483648,4194303,2048,63,NTFS;F,2,1,32256,100,99,63,255,FAT32,x;G,3",
                               records, &count, &error))
      << error;
  ASSERT_EQ(count, 3);
  std::string line;
  ASSERT_TRUE(formVolumeInfoLine(records[0], &line));
  EXPECT_EQ(line, "VOLUME_INFO_E=1 1048576 2148532224 2 4194303 2048 63 1");
  ASSERT_TRUE(formVolumeInfoLine(records[1], &line));
  // The end offset is 32256 + 100 = 32356, and "FAT32" gives fsType 2.
  EXPECT_EQ(line, "VOLUME_INFO_F=2 32256 32356 1 99 63 255 2");
  ASSERT_TRUE(formVolumeInfoLine(records[2], &line));
  EXPECT_EQ(line, "VOLUME_INFO_G=3 0 0 0 0 0 0 0");
  ASSERT_TRUE(parsVolumeInfors("E,1,2,0,1,1,1,1,ntfs", records, &count, &error));
  // The file-system match is case-sensitive, so "ntfs" leaves fsType at 0.
  EXPECT_EQ(records[0].fsType, 0);  // the receiver refuses it

  const char* bad[] = {
      "UNUSED",
      "e,1,2,0,1,1,1,1,NTFS",
      "EF,1,2,0,1,1,1,1,NTFS",
      "E,1x,2,0,1,1,1,1,NTFS",
      "E,-1,2,0,1,1,1,1,NTFS",
      "E,4294967296,2,0,1,1,1,1,NTFS",
      "E,1,2,18446744073709551616,1,1,1,1,NTFS",
      "E,1,2,18446744073709551615,1,1,1,1,NTFS",  // start plus length wraps
      "E,1,2,0,1,1,4294967296,1,NTFS",
      "E,1,2,0,1,1,1,65536,NTFS",
      "E,1,2, 0,1,1,1,1,NTFS",
  };
  for (const char* text : bad) EXPECT_FALSE(parsVolumeInfors(text, records, &count, &error)) << text;
  std::string many = "E,1";
  for (int i = 1; i <= kMaxVolumeInfors; ++i) many += ";E,1";
  EXPECT_FALSE(parsVolumeInfors(many.c_str(), records, &count, &error));
}

// A target disk: E (40 MB, NTFS, lettered Y) and F (80 MB, FAT32).
class GetVolumeInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = machine_.AddBlankDisk(1, 200 * kMiB);
    // The first partition (40 MB) is lettered Y so that the request "C" maps onto it; the second
    // (80 MB) is lettered F.
    const auto made = clonetest::RunDiskpartScript(
        DISKPART_BINARY, machine_.dir().path(),
        "select disk 1\ncreate partition primary size=40\nassign letter=Y\ncreate partition primary size=80\n"
        "assign letter=F\n");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ASSERT_EQ(clonetest::RunCommand({FORMAT_BINARY, "Y:", "/FS:NTFS", "/Q", "/Y"}, "Y\r\n\r\n").exitCode, 0);
    ASSERT_EQ(clonetest::RunCommand({FORMAT_BINARY, "F:", "/FS:FAT32", "/Q", "/Y"}, "Y\r\n\r\n").exitCode, 0);
    conf_ = machine_.dir().File("conf.ini");
    // An old VOLUME_INFO_Z line sits between two other lines, so the tests can see that it is
    // removed and that its neighbours are kept in order.
    clonetest::WriteFileBytes(conf_, "ipv6=False\nVOLUME_INFO_Z=9 0 0 0 0 0 0 1\nserverPort=8899\n");
  }
  CommonData Run(const std::string& letters) {
    TaskThreadParam param;
    CommonData record;
    param.pCommonData = &record;
    // The parameter block is key=value lines closed by ENDFLAG, in the form the ParamWalker reads.
    std::snprintf(param.param, sizeof param.param, "volinfors=%s\nENDFLAG\n", letters.c_str());
    ConfFile conf(conf_);
    runGetVolumeInfo(param, conf);
    return record;
  }

  clonetest::MachineFixture machine_;
  std::string disk_;
  std::string conf_;
};

// The boot sector's fields as `file -s` reads them from the partition cut
// out of the image: total sectors, hidden sectors, sectors per track.
struct BootFields {
  std::string total, hidden, perTrack;
};
BootFields ReadBootFields(const std::string& disk, const clonetest::PartitionPlace& part, const std::string& out) {
  // Partition places are in 512-byte sectors, so the start and size are converted to byte offsets
  // before the cut.
  clonetest::CutVolume(disk, part.startSector * 512, part.sizeSectors * 512, out);
  const std::string text = clonetest::RunCommand({"file", "-s", out}).output;
  auto field = [&](const std::string& pattern) {
    std::smatch m;
    // A field that file -s does not print comes back as "?", so the comparisons below fail visibly
    // rather than matching an empty value.
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string("?");
  };
  return {field(", sectors (\\d+)"), field("hidden sectors (\\d+)"), field("sectors/track (\\d+)")};
}

TEST_F(GetVolumeInfoTest, MeasuresTheVolumesAndReplacesTheLines) {
  // "C" stands for Y, and the trailing comma is allowed.
  const CommonData record = Run("C,F,");
  ASSERT_STREQ(record.taskInfo, "ok") << record.errorCode;
  EXPECT_EQ(record.taskProcess, 100);
  EXPECT_STREQ(record.taskName, "GET_VOLUME_INFO");
  const auto parts = clonetest::ReadPartitions(disk_);
  ASSERT_EQ(parts.size(), 2u);
  std::string lines, result;
  const char letters[] = {'Y', 'F'};
  for (size_t i = 0; i < 2; ++i) {
    const BootFields boot = ReadBootFields(disk_, parts[i], machine_.dir().File("cut.img"));
    const std::string start = std::to_string(parts[i].startSector * 512);
    const std::string length = std::to_string(parts[i].sizeSectors * 512);
    const std::string end = std::to_string((parts[i].startSector + parts[i].sizeSectors) * 512);
    // The hidden-sector count in the boot sector equals the partition's start sector.
    EXPECT_EQ(boot.hidden, std::to_string(parts[i].startSector));
    // Disk 1 is the disk added in SetUp. The partition number and fsType are both i + 1: NTFS (1)
    // for Y and FAT32 (2) for F. Each expected line is preceded by "\n" after the two kept lines.
    lines += std::string("\nVOLUME_INFO_") + letters[i] + "=1 " + start + " " + end + " " + std::to_string(i + 1) +
             " " + boot.total + " " + boot.hidden + " " + boot.perTrack + " " + std::to_string(i + 1);
    result += std::string(i ? "," : "") + "volName=" + letters[i] + ",partNum=" + std::to_string(i + 1) +
              ",partBeg=" + start + ",partLen=" + length + ",totSect=" + boot.total + ",hidSect=" + boot.hidden +
              ",secPerTra=" + boot.perTrack;
  }
  EXPECT_EQ(clonetest::ReadFileBytes(conf_), "ipv6=False\nserverPort=8899\n" + lines);
  EXPECT_EQ(std::string(record.resultText), result);
}

TEST_F(GetVolumeInfoTest, AFailureLeavesNoVolumeLine) {
  // "F,G" fails when measuring G after F succeeded, "d" fails in measureVolume, and "UNUSED" fails
  // before anything is measured.
  for (const char* letters : {"F,G", "d", "UNUSED"}) {
    const CommonData record = Run(letters);
    EXPECT_STREQ(record.taskInfo, "fail") << letters;
    EXPECT_STREQ(record.taskName, "GET_VOLUME_INFO");
    EXPECT_EQ(record.taskProcess, -1);
    EXPECT_STREQ(record.errorCode, "ErrorCode=MIGRATE_ERROR_GET_VOLUME_INFOR");
    const std::string text = clonetest::ReadFileBytes(conf_);
    // In each case the old VOLUME_INFO_Z line is gone too, because removal runs whatever the
    // measurement gave.
    EXPECT_EQ(text.find("VOLUME_INFO"), std::string::npos) << text;
    EXPECT_NE(text.find("serverPort=8899"), std::string::npos);
  }
}

}  // namespace
