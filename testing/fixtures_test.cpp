// The fixture builders checked against the tools that read their output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "certificates.h"
#include "command.h"
#include "disk_images.h"
#include "source_disk.h"
#include "target_fixture.h"
#include "temp_dir.h"

namespace {

using clonetest::RunCommand;

TEST(Fixtures, NtfsImageWithGeometryAndFiles) {
  clonetest::TempDir dir;
  const std::string image = dir.File("ntfs.img");
  clonetest::NtfsOptions o;
  o.sizeBytes = 32ull << 20;
  o.sectorSize = 4096;
  o.clusterSize = 8192;
  o.hiddenSectors = 2048;
  clonetest::MakeNtfsImage(image, o);
  clonetest::NtfsAddFile(image, "/hello.txt", "hello ntfs");
  const auto cat = RunCommand({"ntfscat", image, "/hello.txt"});
  EXPECT_EQ(cat.output, "hello ntfs");
  const auto info = RunCommand({"ntfsinfo", "-m", image});
  EXPECT_NE(info.output.find("Cluster Size: 8192"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Sector Size: 4096"), std::string::npos) << info.output;
  // Hidden sectors sit at offset 0x1C of the boot sector.
  const std::string boot = clonetest::ReadFileBytes(image).substr(0, 512);
  EXPECT_EQ(static_cast<unsigned char>(boot[0x1C]) | static_cast<unsigned char>(boot[0x1D]) << 8, 2048);
}

TEST(Fixtures, PartitionedDiskWithPlacedFat32Volume) {
  clonetest::TempDir dir;
  const std::string disk = dir.File("disk.img");
  clonetest::MakePartitionedDisk(disk, 128ull << 20, clonetest::PartitionTable::Mbr,
                                 {{2048, 65536, "c"}, {67584, 0, "7"}});
  const auto parts = clonetest::ReadPartitions(disk);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].startSector, 2048u);
  EXPECT_EQ(parts[0].sizeSectors, 65536u);
  const std::string vol = dir.File("fat.img");
  clonetest::Fat32Options f;
  f.sizeBytes = parts[0].sizeSectors * 512;
  f.hiddenSectors = 2048;
  clonetest::MakeFat32Image(vol, f);
  clonetest::PlaceVolume(disk, vol, 2048ull * 512);
  const std::string cut = dir.File("cut.img");
  clonetest::CutVolume(disk, 2048ull * 512, parts[0].sizeSectors * 512, cut);
  EXPECT_EQ(clonetest::ReadFileBytes(cut), clonetest::ReadFileBytes(vol));
  EXPECT_EQ(RunCommand({"fsck.fat", "-n", cut}).exitCode, 0);
  EXPECT_EQ(clonetest::ReadPartitions(disk).size(), 2u);  // the table survived the placement

  const std::string gpt = dir.File("gpt.img");
  clonetest::MakePartitionedDisk(gpt, 64ull << 20, clonetest::PartitionTable::Gpt, {{2048, 20480, ""}, {}});
  EXPECT_EQ(clonetest::ReadPartitions(gpt).size(), 2u);
}

TEST(Fixtures, CertificatesVerifyOnlyWhereTheyShould) {
  const auto& set = clonetest::SharedCertificates();
  struct Case {
    std::string ca, cert;
    bool ok;
  };
  const Case cases[] = {
      {set.caCert, set.server.cert, true},
      {set.caCert, set.client.cert, true},
      {set.caCert, set.expiredServer.cert, false},
      {set.caCert, set.expiredClient.cert, false},
      {set.caCert, set.foreignClient.cert, false},
      {set.foreignCaCert, set.foreignServer.cert, true},
      {set.expiredCaCert, set.serverOfExpiredCa.cert, false},
  };
  for (const auto& c : cases) {
    const auto r = RunCommand({"openssl", "verify", "-CAfile", c.ca, c.cert});
    EXPECT_EQ(r.exitCode == 0, c.ok) << c.cert << "\n" << r.output;
  }
  // Keys open with the pass phrase only.
  EXPECT_EQ(RunCommand({"openssl", "pkey", "-in", set.client.key, "-passin", "pass:" + set.passPhrase, "-noout"})
                .exitCode,
            0);
  EXPECT_NE(RunCommand({"openssl", "pkey", "-in", set.client.key, "-passin", "pass:wrong", "-noout"}).exitCode, 0);
}

// The image fingerprint reads holes and written zeros alike and sees any
// other byte, in a piece of data or in a hole.
TEST(Fixtures, ImageDigestSeesEveryByteButNotHowZerosAreStored) {
  clonetest::TempDir dir;
  const std::string image = dir.File("sparse.img");
  clonetest::WriteFileBytes(image, "");
  std::filesystem::resize_file(image, 64ull << 20);
  const auto put = [&](uint64_t at, const std::string& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  put(5ull << 20, std::string(4096, 'x'));
  const auto first = receivertest::ImageDigest(image);
  put(40ull << 20, std::string(1 << 20, '\0'));  // zeros into a hole
  EXPECT_EQ(receivertest::ImageDigest(image), first);
  put(40ull << 20, "y");  // a byte in what was a hole
  const auto second = receivertest::ImageDigest(image);
  EXPECT_NE(second, first);
  put((5ull << 20) + 4095, "z");  // a byte inside the data
  EXPECT_NE(receivertest::ImageDigest(image), second);
}

// The volume comparison finds the first differing byte past its first piece,
// reads a short target as zeros and refuses a short source.
TEST(Fixtures, SameVolumeBytesFindsTheFirstDifference) {
  clonetest::TempDir dir;
  const std::string a = dir.File("a.img"), b = dir.File("b.img");
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < (2u << 20); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  clonetest::WriteFileBytes(a, bytes);
  clonetest::WriteFileBytes(b, bytes.substr(0, 2 << 20));  // the zeros at the end left out
  std::string why;
  EXPECT_TRUE(clonetest::SameVolumeBytes(a, b, bytes.size(), &why)) << why;
  std::string changed = bytes;
  changed[(1 << 20) + 12345] ^= 1;
  clonetest::WriteFileBytes(b, changed);
  EXPECT_FALSE(clonetest::SameVolumeBytes(a, b, bytes.size(), &why));
  EXPECT_EQ(why, "first difference at byte " + std::to_string((1 << 20) + 12345));
  EXPECT_TRUE(clonetest::SameVolumeBytes(a, b, (1 << 20) + 12345, &why)) << why;
  EXPECT_FALSE(clonetest::SameVolumeBytes(a, b, bytes.size() + 1, &why));
  EXPECT_EQ(why, "source shorter than the compared length");
}

}  // namespace
