/*
 * Tests the workers with the real codec. Blocks are compressed with 0, 1, 3 and 8 threads, two in
 * flight as the sender keeps them, then decoded and compared. Another test cancels while threads
 * are busy and checks that nothing runs and the workers still compress a later block. A third
 * checks the clamp on the worker count. Slot mirrors one sender slot: the block, its output buffer
 * and its ticket.
 */
#include "compress_workers.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "clone_settings.h"
#include "kzp_encoder.h"
#include "system_info.h"

namespace {

using Bytes = std::vector<char>;

// Fills each 4096-byte stretch with one repeated value, with about one byte in 16 random, so
// blocks compress without being trivial; the same seed gives the same bytes.
Bytes BlockBytes(size_t n, uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(rng() % 16 == 0 ? rng() : i / 4096);
  return out;
}

// A block, its output buffer and its ticket, as the sender holds them.
struct Slot {
  Bytes plain;
  Bytes out;
  CompressTicket ticket;
};

bool Begin(KzpParallelEncoder& encoder, Slot& slot) {
  // The output buffer is sized by the codec's bound for this block.
  slot.out.assign(KzpParallelEncoder::MaxSize(static_cast<uint32_t>(slot.plain.size())), 0);
  return encoder.Begin(slot.plain.data(), static_cast<uint32_t>(slot.plain.size()), slot.out.data(), slot.out.size(),
                       &slot.ticket.message, 1);
}

TEST(CompressWorkers, WorkerThreadsAndTheSenderCompressTwoBlocksInFlight) {
  // Threads 0: the sender compresses every group itself.
  for (uint32_t threads : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    CompressWorkers workers;
    ASSERT_TRUE(workers.Start(threads));
    EXPECT_EQ(workers.Threads(), threads);
    KzpParallelEncoder encoder;
    KzpEncoderWorker own;
    std::unique_ptr<KzpDecoder> decoder(KzpDecoderFactory().NewKzpDecoder(KZP_TYPE_LZ4_STREAM));
    Slot slots[2];
    for (uint32_t round = 0; round < 3; ++round) {
      for (uint32_t i = 0; i < 2; ++i) {
        // Sizes and seeds differ per block. For example, round 0 block 0 has 1500000 bytes and
        // round 2 block 1 has 1500000 + 70001*5 = 1850005.
        slots[i].plain = BlockBytes(1500000 + 70001 * (round * 2 + i), round * 2 + i);
        ASSERT_TRUE(Begin(encoder, slots[i]));
        workers.Submit(&slots[i].ticket);
      }
      for (auto& slot : slots) {
        // Both blocks are submitted before either is awaited, so two tickets are in the queue at
        // once.
        ASSERT_EQ(workers.Wait(&slot.ticket, &own, [] { return true; }, 20), CompressWorkers::Outcome::kCompressed);
        uint64_t len = 0;
        // Finish yields the stream length, which the decoder then consumes.
        ASSERT_TRUE(slot.ticket.message.Finish(&len));
        Bytes plain(slot.plain.size());
        uint64_t consumed = len;
        int want = static_cast<int>(plain.size());
        ASSERT_TRUE(decoder->Decode(slot.out.data(), 0, 0, 0, &consumed, plain.data(), &want, -1));
        ASSERT_TRUE(plain == slot.plain);
      }
    }
    workers.Stop();
    EXPECT_EQ(workers.Threads(), 0u);
  }
}

TEST(CompressWorkers, CancelWithThreadsBusyLeavesNothingRunning) {
  // The sender gives up waiting (a stop or a repair) while the workers are
  // busy with two large blocks; once Cancel returns the blocks and buffers
  // go (ASan and TSan see any worker still touching them).
  CompressWorkers workers;
  // Four threads and two 16 MiB blocks keep the workers busy when the wait gives up.
  ASSERT_TRUE(workers.Start(4));
  KzpParallelEncoder encoder;
  KzpEncoderWorker own;
  auto slots = std::make_unique<Slot[]>(2);
  for (uint32_t i = 0; i < 2; ++i) slots[i].plain = BlockBytes(16 << 20, i);
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(Begin(encoder, slots[i]));
    workers.Submit(&slots[i].ticket);
  }
  // With keepWaiting false, Wait returns kGaveUp at once unless the ticket is already done, when
  // it is kCompressed; kFailed would be wrong either way.
  EXPECT_NE(workers.Wait(&slots[0].ticket, &own, [] { return false; }, 20), CompressWorkers::Outcome::kFailed);
  workers.Cancel();
  for (uint32_t i = 0; i < 2; ++i) {
    // After Cancel no group runs and every group is counted done, whether compressed or dropped.
    EXPECT_EQ(slots[i].ticket.running, 0u);
    EXPECT_EQ(slots[i].ticket.done, slots[i].ticket.message.GroupCount());
  }
  slots.reset();
  // The workers go on with later blocks.
  Slot next;
  next.plain = BlockBytes(300000, 9);
  // The stream restarts after the dropped blocks, as the sender's RestartStream does.
  encoder.ReInit();
  ASSERT_TRUE(Begin(encoder, next));
  workers.Submit(&next.ticket);
  EXPECT_EQ(workers.Wait(&next.ticket, &own, [] { return true; }, 20), CompressWorkers::Outcome::kCompressed);
  workers.Stop();
}

TEST(CompressWorkers, TheWorkerCountStaysWithinOneAndEight) {
  struct Case {
    uint32_t wanted, taken;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {7, 7}, {8, 8}, {9, 8}, {1000, 8}};
  for (const auto& c : cases) EXPECT_EQ(CloneSettings::ClampCompressWorkers(c.wanted), c.taken) << c.wanted;
  const uint32_t online = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // The default is one fewer than the online processors, clamped, so a single processor gives 1.
  EXPECT_EQ(CloneSettings::DefaultCompressWorkers(), CloneSettings::ClampCompressWorkers(online - 1));
}

}  // namespace
