/*
 * Runs one thread that reads fixed-size status heads from the connection and turns them into kept
 * positions and the job's done or failed events. Run samples the connection's generation before
 * each read, so each status or failure is tied to the connection it came from; Handle latches that
 * generation's first position and the latest known one. Stop clears m_running and shuts the stream
 * to wake a blocked read before joining.
 */
#include "status_reader.h"

#include "clone_settings.h"
#include "log_writer.h"

StatusReader::StatusReader(CloneConnection& connection, Events events)
    : m_connection(connection), m_events(std::move(events)) {}

StatusReader::~StatusReader() {
  m_running = 0;
  if (m_thread.joinable()) m_thread.join();
}

bool StatusReader::Start() {
  m_running = 1;
  try {
    m_thread = std::thread(&StatusReader::Run, this);
  } catch (...) {
    m_running = 0;
    LOG_ERROR("recv thread create fail");
    return false;
  }
  return true;
}

void StatusReader::Stop() {
  m_running = 0;
  m_connection.Shut();
  Join();
}

void StatusReader::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void StatusReader::Run() {
  try {
    while (m_running) {
      const uint64_t generation = m_connection.Generation();
      uint8_t buffer[kCloneHeadSize];
      const int read = m_connection.Read(reinterpret_cast<char*>(buffer), kCloneHeadSize);
      // A read woken by Stop ends here, so a stop never marks its generation broken.
      if (!m_running) break;
      if (read <= 0) {
        LOG_ERROR("peer close or net work error");
        m_brokenGeneration = generation;
        SleepWhile(Settings().statusRetryMs.load(), [&] { return m_running.load() != 0; });
        continue;
      }
      if (read != static_cast<int>(kCloneHeadSize)) {
        LOG_ERROR("status message of %d bytes", read);
        continue;
      }
      Handle(DecodeCloneHead(buffer), generation);
    }
  } catch (...) {
    LOG_ERROR("exception");
  }
  m_running = 0;
}

void StatusReader::Handle(const stCloneHead& status, uint64_t generation) {
  const Position reported{status.head.volPathName, status.LastLCN};
  // Tracks the generation of the previous status: after statuses on generation 1, the first one
  // read on generation 2 becomes m_first.
  if (generation != m_statusGeneration.load()) {
    // The first status of a new connection: the position a repair resumes from.
    m_first.Store(reported);
    m_statusGeneration = generation;
  }
  const uint32_t code = status.status;
  LOG_DEBUG("status %u, letter %c, LastLCN %llu", code, status.head.volPathName,
            static_cast<unsigned long long>(status.LastLCN));
  if (code == VLKC_DST_CLONE_DONE) {
    m_events.done();
    m_running = 0;
    return;
  }
  if (!IsErrorStatus(code)) {
    // A status without a letter carries no position (nothing written yet,
    // or a RESET): the last one stands.
    if (reported.Known()) m_last.Store(reported);
    return;
  }
  LOG_ERROR("receiver reported error %u", code);
  m_events.failed(code);
  m_running = 0;
}
