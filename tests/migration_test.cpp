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

// A pass in the other mode than the receiver's (plain TCP against TLS, TLS
// against plain TCP) ends at once, without repairs, and the driver names the
// mismatch; nothing reaches the target.
TEST_F(MigrationFixture, AModeMismatchEndsThePassAndIsNamed) {
  const struct {
    bool receiverTls;
    const char* cause;
  } cases[] = {
      {true, "cause: the receiver speaks TLS: it runs in TLS mode (-e); run this pass with --encrypt"},
      {false, "cause: the receiver does not speak TLS: it runs in plain TCP mode (-p); run this pass without --encrypt"},
  };
  const std::string before = clonetest::ReadFileBytes(target_->path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receiverTls ? "TLS receiver" : "plain receiver");
    auto receiver = StartReceiver(c.receiverTls);
    const auto [code, output] = RunDriver(Pass{"mismatch", !c.receiverTls, false});
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("error 1006: "), std::string::npos) << output;
    EXPECT_NE(output.find(c.cause), std::string::npos) << output;
    receiver->Kill();
    receiver->Wait(kRunLimitMs);
  }
  EXPECT_TRUE(clonetest::ReadFileBytes(target_->path()) == before);
}

INSTANTIATE_TEST_SUITE_P(Modes, MigrationTest,
                         ::testing::Values(Pass{"Plain", false, false}, Pass{"PlainCompressed", false, true},
                                           Pass{"Tls", true, false}, Pass{"TlsCompressed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
