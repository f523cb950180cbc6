// A migration end to end: the engine, loaded by the source-side driver,
// copies an NTFS and a FAT32 volume of a source disk into larger partitions
// of a target disk through the receiver program, plain and over TLS, with and
// without compression. The target is judged by outside tools.
#include "migration_fixture.h"

namespace {

using namespace migrationtest;

class MigrationTest : public MigrationFixture, public ::testing::WithParamInterface<Pass> {};

TEST_P(MigrationTest, VolumesArriveWholeAndGrown) {
  auto receiver = StartReceiver(GetParam().tls);
  const auto [driverCode, driverOutput] = RunDriver(GetParam());
  EXPECT_EQ(driverCode, 0) << driverOutput;
  EXPECT_NE(driverOutput.find("migrate pass: completed, 100%"), std::string::npos) << driverOutput;
  EXPECT_EQ(receiver->Wait(kRunLimitMs), std::optional<int>(0))
      << clonetest::ReadFileBytes(targetMachine_->dir().File("receiver.out"));

  const std::string conf = clonetest::ReadFileBytes(receiverDir_ + "/conf.ini");
  const std::string outcome = "\nRECONF_RESTORE_INFOR_NOTICE=yes";
  ASSERT_GE(conf.size(), outcome.size());
  EXPECT_EQ(conf.substr(conf.size() - outcome.size()), outcome) << conf;
  EXPECT_EQ(conf.find("RECONF_RESTORE_INFOR_NOTICE=no"), std::string::npos) << conf;
  const std::string log = ReceiverLog();
  EXPECT_NE(log.find("DST CLONE DONE"), std::string::npos);
  EXPECT_NE(log.find("Restore vol status seccess."), std::string::npos);
  EXPECT_EQ(log.find(clonetest::SharedCertificates().passPhrase), std::string::npos);
  ExpectTargetMigrated();
}

INSTANTIATE_TEST_SUITE_P(Modes, MigrationTest,
                         ::testing::Values(Pass{"Plain", false, false}, Pass{"PlainCompressed", false, true},
                                           Pass{"Tls", true, false}, Pass{"TlsCompressed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
