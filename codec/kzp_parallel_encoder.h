// The type-11 stream compressed on several threads. The output is the same
// format the type-11 decoder reads, cut into pieces exactly where the
// sequential encoder cuts them, so any type-11 decoder decodes it unchanged;
// the compressed bytes differ, the decoded bytes do not.
//
// How: a piece may refer to the 64 KiB of plain input before it. That
// window is known before the piece before it is compressed, so a piece can
// be compressed with the window loaded as its dictionary while earlier
// pieces are still being compressed elsewhere. The pieces of a message are
// taken in groups; each group is compressed by one thread, its first piece
// with its window loaded, the next ones continuing from it, each piece's
// output right after the one before in the group's room.
//
// Use: KzpParallelEncoder holds one stream's state (the position and the
// last 64 KiB of plain input since the last ReInit). Begin cuts one message
// into groups and moves the stream past it; the groups of that message can
// then be compressed on any threads (CompressGroup, each group once, each
// thread with its own KzpEncoderWorker); then Parts gives the output as it
// lies (one part per group, to be written one after another) or Finish lays
// it end to end. Begin of the next message may come before the groups of
// this one were compressed. None of these classes is locked: one thread at
// a time calls Begin and ReInit, and Parts or Finish after every group was
// compressed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kzp_encoder.h"

// One thread's compression state: an LZ4 stream and room for a dictionary.
class KZP_EXPORT KzpEncoderWorker {
 public:
  KzpEncoderWorker();
  ~KzpEncoderWorker();
  KzpEncoderWorker(const KzpEncoderWorker&) = delete;
  KzpEncoderWorker& operator=(const KzpEncoderWorker&) = delete;
  // False when its memory could not be allocated (it then compresses nothing).
  bool Usable() const;

 private:
  friend class KzpEncodedMessage;
  struct State;
  std::unique_ptr<State> state_;
};

// One message being compressed: its pieces, the window before it and where
// its output goes. Filled by KzpParallelEncoder::Begin; reusable for the
// next message once Finish returned (or its groups were abandoned).
class KZP_EXPORT KzpEncodedMessage {
 public:
  KzpEncodedMessage();
  ~KzpEncodedMessage();
  KzpEncodedMessage(const KzpEncodedMessage&) = delete;
  KzpEncodedMessage& operator=(const KzpEncodedMessage&) = delete;

  uint32_t GroupCount() const { return static_cast<uint32_t>(groups_.size()); }
  // Compresses group `group` into the message's output. Any thread, each
  // group once; different groups of one message may run at the same time.
  // False on a bad group number, an unusable worker or a compression failure.
  bool CompressGroup(uint32_t group, KzpEncoderWorker* worker);
  // One group's output where it lies in the output buffer.
  struct Part {
    const char* data;
    uint64_t length;
  };
  // After every group was compressed (and the caller has seen that): the
  // output as it lies, one part per group in order; written one after
  // another the parts are the message's stream. The parts point into the
  // output buffer. False when a group failed or was not compressed.
  bool Parts(std::vector<Part>* parts) const;
  // After every group was compressed (and the caller has seen that): moves
  // the groups' output together at the start of the output and returns its
  // total length in *outLen. False when a group failed or was not compressed.
  bool Finish(uint64_t* outLen);

 private:
  friend class KzpParallelEncoder;
  struct Piece {
    uint32_t offset;  // in the message
    uint32_t length;  // plain bytes, at most 65,536
  };
  struct Group {
    uint32_t first, end;  // pieces [first, end)
    uint64_t slot;        // where its room starts in the output: its pieces' worst-case sizes
    uint64_t packed;      // bytes of output written there; 0 until compressed
  };
  const char* src_ = nullptr;
  uint32_t srcLen_ = 0;
  char* dst_ = nullptr;
  std::vector<Piece> pieces_;
  std::vector<Group> groups_;
  std::unique_ptr<char[]> window_;  // the plain bytes before the message since the stream's reset
  uint32_t windowLen_ = 0;
};

class KZP_EXPORT KzpParallelEncoder {
 public:
  // Plain bytes a piece may refer back to.
  static constexpr uint32_t kWindowSize = 65536;
  // Pieces one thread compresses in a row.
  static constexpr uint32_t kPiecesPerGroup = 8;

  KzpParallelEncoder();
  ~KzpParallelEncoder();
  KzpParallelEncoder(const KzpParallelEncoder&) = delete;
  KzpParallelEncoder& operator=(const KzpParallelEncoder&) = delete;

  // False when its memory could not be allocated (Begin then fails).
  bool Usable() const { return window_ != nullptr; }
  // Starts the stream afresh, as the sequential encoder's ReInit: position 0,
  // nothing to refer back to. The peer's decoder must start afresh with it.
  void ReInit();
  // Takes the next message of the stream: cuts src into pieces, copies the
  // window before it into `message` and moves the position and the window
  // past it (copying its last 64 KiB, so src may go once `message` is
  // finished or abandoned). src must stay unchanged until then; dst must
  // hold MaxSize(len) bytes. `piecesPerGroup` 0 takes kPiecesPerGroup.
  // False on a null argument or a dst too small; the stream is not moved.
  bool Begin(const char* src, uint32_t len, char* dst, uint64_t dstCapacity, KzpEncodedMessage* message,
             uint32_t piecesPerGroup = 0);
  // Room Begin needs for n plain bytes (the sequential encoder's bound);
  // 0 when no bound fits in 32 bits.
  static uint32_t MaxSize(uint32_t n);
  // Plain bytes of compressed messages since the last reset, modulo the
  // decoder's ring: where the next piece starts in the peer's ring.
  uint32_t Position() const { return position_; }

 private:
  uint32_t position_ = 0;
  std::unique_ptr<char[]> window_;  // the last plain bytes since the reset, oldest first
  uint32_t windowLen_ = 0;
};
