/*
 * Decodes the receiver's compressed bodies with an LZ4 stream decoder, using a DecodeStage as the
 * thread that runs the work. Start gives the stage DecodeBody as its work, so each body handed
 * over is decoded on the stage's thread into a queue block and then queued. Every receiving-thread
 * call that reads or changes the decoder or the last-message fields (the repeat checks, TookPlain,
 * Restart) first waits for the stage to go idle. m_lastCompressed chooses which record a repeat is
 * compared with: the plain key, or the body's bytes and length kept in the stage.
 */
#include "body_decoder.h"

#include <cstring>

#include "kzp_encoder.h"
#include "log_writer.h"

int CBodyDecoder::Init() {
  KzpDecoderFactory factory;
  m_pDecoder = factory.GetKzpDecoder(KZP_TYPE_LZ4_STREAM);
  if (m_pDecoder == nullptr) {
    LOG_ERROR("GetKzpDecoder error");
    return VLKC_DST_INIT_ERROR;
  }
  if (!m_stage.Init()) {
    LOG_ERROR("compress null");
    return VLKC_DST_INIT_ERROR;
  }
  return VLKC_OK;
}

bool CBodyDecoder::Start() {
  m_lastCompressed = false;
  m_lastBodySize = 0;
  m_lastPlain = {};
  // The lambda captures this, so the stage must be stopped before this object goes away.
  return m_stage.Start([this](const uint8_t* body, uint32_t size) { return DecodeBody(body, size); });
}

void CBodyDecoder::Stop() { m_stage.Stop(); }

void CBodyDecoder::Release() { m_stage.Release(); }

bool CBodyDecoder::RepeatsLastPlain(const PlainKey& key) {
  m_stage.WaitIdle();
  // A plain message can repeat only a plain one; after a compressed body, m_lastCompressed alone
  // makes this false.
  return !m_lastCompressed && m_lastPlain.size == key.size &&
         std::memcmp(m_lastPlain.head, key.head, sizeof key.head) == 0;
}

void CBodyDecoder::TookPlain(const PlainKey& key) {
  m_stage.WaitIdle();
  m_lastCompressed = false;
  m_lastBodySize = 0;
  m_lastPlain = key;
}

bool CBodyDecoder::RepeatsLastBody(const uint8_t* body, uint32_t size) {
  m_stage.WaitIdle();
  return m_lastCompressed && m_lastBodySize == size && m_stage.RepeatsLast(body, size);
}

void CBodyDecoder::Restart() {
  m_stage.WaitIdle();
  // The reset waits for idle so that bodies handed before the restart are still decoded with the
  // old stream state.
  m_pDecoder->ReInit();
}

bool CBodyDecoder::DecodeBody(const uint8_t* body, uint32_t size) {
  // Refusing here makes the stage drop the body and forget the last one taken.
  if (m_status.HasError() || !m_run.Receiving()) return false;
  const uint32_t plainSize = GetLe32(body);
  // The predicate lets the wait for a free block give up once the stage stops or an error is
  // latched; the message offset lies in front of the plain bytes.
  uint8_t* block = m_queue.TakeBlock(CMessageQueue::kMessageOffset + plainSize,
                                     [this] { return m_stage.Stopping() || m_status.HasError(); });
  if (block == nullptr) return false;
  // The input is the body after its plain-size prefix. The output must fill exactly plainSize
  // bytes: a short or long result counts as a decode error just like a failed call.
  uint64_t consumed = size - kRealSizeSize;
  int produced = static_cast<int>(plainSize);
  if (!m_pDecoder->Decode(reinterpret_cast<const char*>(body + kRealSizeSize), 0, 0, 0, &consumed,
                          reinterpret_cast<char*>(block + CMessageQueue::kMessageOffset), &produced, -1) ||
      produced != static_cast<int>(plainSize)) {
    LOG_ERROR("decompress error");
    m_queue.Free(block);
    m_status.Set(VLKC_DST_DECOMPRESS_ERROR);
    return false;
  }
  // The key is recorded only after a good decode, so a failed body is never taken for the last
  // message.
  m_lastCompressed = true;
  m_lastBodySize = size;
  m_lastPlain = {};
  return m_queue.Queue(block, plainSize);
}
