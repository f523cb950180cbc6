#include "kzp_parallel_encoder.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "little_endian.h"
#include "lz4_stream_codec.h"

using kzp::kBlockHeadSize;
using kzp::kMaxBlockInput;
using kzp::kRingCapacity;

namespace {
constexpr uint32_t kWindow = KzpParallelEncoder::kWindowSize;
static_assert(kWindow == kMaxBlockInput, "a piece refers back at most one piece's length");
}  // namespace

// ---- KzpEncoderWorker --------------------------------------------------------------

struct KzpEncoderWorker::State {
  LZ4_stream_t* stream = nullptr;
  std::unique_ptr<char[]> dictionary;  // a window assembled from two places
  ~State() { LZ4_freeStream(stream); }
};

KzpEncoderWorker::KzpEncoderWorker() : state_(new (std::nothrow) State) {
  if (!state_) return;
  state_->stream = LZ4_createStream();
  state_->dictionary.reset(new (std::nothrow) char[kWindow]);
}

KzpEncoderWorker::~KzpEncoderWorker() = default;

bool KzpEncoderWorker::Usable() const { return state_ && state_->stream && state_->dictionary; }

// ---- KzpEncodedMessage --------------------------------------------------------------

KzpEncodedMessage::KzpEncodedMessage() : window_(new (std::nothrow) char[kWindow]) {}
KzpEncodedMessage::~KzpEncodedMessage() = default;

bool KzpEncodedMessage::CompressGroup(uint32_t group, KzpEncoderWorker* worker) {
  if (group >= groups_.size() || worker == nullptr || !worker->Usable()) return false;
  KzpEncoderWorker::State& state = *worker->state_;
  Group& g = groups_[group];
  const uint32_t offset = pieces_[g.first].offset;

  // The group's first piece refers back to the plain bytes before it: the
  // message's own when there are enough, else the window before the message
  // followed by the message's start, assembled in the worker's room.
  // LZ4_loadDict starts the stream afresh and keeps a pointer to the
  // dictionary: both sources stay unchanged until the group is done.
  const uint32_t dictLen = std::min(kWindow, windowLen_ + offset);
  const char* dict = nullptr;
  if (dictLen <= offset) {
    dict = src_ + (offset - dictLen);
  } else {
    const uint32_t fromWindow = dictLen - offset;
    memcpy(state.dictionary.get(), window_.get() + (windowLen_ - fromWindow), fromWindow);
    memcpy(state.dictionary.get() + fromWindow, src_, offset);
    dict = state.dictionary.get();
  }
  LZ4_loadDict(state.stream, dict, static_cast<int>(dictLen));

  // Each piece's output follows the one before: the group's room holds
  // every piece's worst case, so the next piece always fits.
  uint64_t written = 0;
  for (uint32_t i = g.first; i < g.end; ++i) {
    const Piece& piece = pieces_[i];
    char* out = dst_ + g.slot + written;
    const int packed =
        LZ4_compress_fast_continue(state.stream, src_ + piece.offset, out + kBlockHeadSize,
                                   static_cast<int>(piece.length), LZ4_compressBound(static_cast<int>(piece.length)), 1);
    if (packed <= 0) return false;
    byteorder::PutLe32(out, static_cast<uint32_t>(packed));
    written += static_cast<uint64_t>(packed) + kBlockHeadSize;
  }
  g.packed = written;
  return true;
}

bool KzpEncodedMessage::Parts(std::vector<Part>* parts) const {
  if (parts == nullptr) return false;
  parts->clear();
  for (const Group& g : groups_) {
    if (g.packed == 0) return false;
    parts->push_back({dst_ + g.slot, g.packed});
  }
  return true;
}

bool KzpEncodedMessage::Finish(uint64_t* outLen) {
  if (outLen == nullptr) return false;
  uint64_t at = 0;
  for (const Group& g : groups_) {
    if (g.packed == 0) return false;
    // Rooms lie in order and each group's output is no longer than its
    // room, so a group only ever moves towards the start.
    if (at != g.slot) memmove(dst_ + at, dst_ + g.slot, g.packed);
    at += g.packed;
  }
  *outLen = at;
  return true;
}

// ---- KzpParallelEncoder --------------------------------------------------------------

KzpParallelEncoder::KzpParallelEncoder() : window_(new (std::nothrow) char[kWindow]) {}
KzpParallelEncoder::~KzpParallelEncoder() = default;

void KzpParallelEncoder::ReInit() {
  position_ = 0;
  windowLen_ = 0;
}

uint32_t KzpParallelEncoder::MaxSize(uint32_t n) { return kzp::StreamBound(n); }

bool KzpParallelEncoder::Begin(const char* src, uint32_t len, char* dst, uint64_t dstCapacity,
                               KzpEncodedMessage* message, uint32_t piecesPerGroup) {
  if (!Usable() || src == nullptr || dst == nullptr || message == nullptr || !message->window_) return false;
  if (piecesPerGroup == 0) piecesPerGroup = kPiecesPerGroup;

  // Cut where the sequential encoder cuts: at 64 KiB and where the peer's
  // ring ends. Each group's output gets a room of its pieces' worst-case
  // sizes, the rooms in order.
  std::vector<KzpEncodedMessage::Piece> pieces;
  std::vector<KzpEncodedMessage::Group> groups;
  uint32_t position = position_;
  uint64_t room = 0;
  for (uint32_t offset = 0; offset < len;) {
    const uint32_t length = std::min({len - offset, kMaxBlockInput, kRingCapacity - position});
    const uint32_t index = static_cast<uint32_t>(pieces.size());
    if (index % piecesPerGroup == 0) groups.push_back({index, index, room, 0});
    pieces.push_back({offset, length});
    groups.back().end = index + 1;
    room += static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(length))) + kBlockHeadSize;
    offset += length;
    position += length;
    if (position == kRingCapacity) position = 0;
  }
  if (room > dstCapacity) return false;

  message->src_ = src;
  message->srcLen_ = len;
  message->dst_ = dst;
  message->pieces_ = std::move(pieces);
  message->groups_ = std::move(groups);
  memcpy(message->window_.get(), window_.get(), windowLen_);
  message->windowLen_ = windowLen_;

  // The window after the message: its last 64 KiB, or what is left of the
  // window followed by the whole message.
  if (len >= kWindow) {
    memcpy(window_.get(), src + len - kWindow, kWindow);
    windowLen_ = kWindow;
  } else {
    const uint32_t keep = std::min(windowLen_, kWindow - len);
    memmove(window_.get(), window_.get() + windowLen_ - keep, keep);
    memcpy(window_.get() + keep, src, len);
    windowLen_ = keep + len;
  }
  position_ = position;
  return true;
}
