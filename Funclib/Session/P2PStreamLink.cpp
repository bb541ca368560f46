/*
 * Wraps the kit's calls with the handles of one instance and one session, and reduces the kit's
 * results to the plain values of IDevLink. Begin must succeed before Connect, whose session Read,
 * Write and Close then use; End drops both handles. Begin and Connect answer kErrInit without a
 * kit, while the event, read and send calls need one.
 */
#include "Funclib/Session/P2PStreamLink.h"

int P2PStreamLink::Begin(const char* user, const char* password, const char* server, const char* relays,
                         const p2pkit::Config& cfg, p2pkit::LogProc log) {
  uint32_t inst = 0;
  int r = m_kit ? m_kit->Initialize(&inst, p2pkit::kModeClient, user, password, server, relays, cfg, log)
                : p2pkit::kErrInit;
  // Kept only on success, so after a failed first Begin, End has nothing to clean up.
  if (r == 0) m_instance = inst;
  return r;
}

int P2PStreamLink::Self(char* buf, unsigned int size) { return m_kit->Self(m_instance, buf, size); }

void P2PStreamLink::End() {
  if (m_kit && m_instance) {
    // The session belongs to the instance and is closed before it.
    if (m_session) m_kit->Close(m_instance, m_session);
    m_kit->Cleanup(m_instance);
  }
  m_session = 0;
  m_instance = 0;
}

int P2PStreamLink::NextEvent(uint32_t ms, uint32_t* session, uint32_t* event, uint32_t* priority) {
  return m_kit->Event(m_instance, session, event, priority, ms);
}

int P2PStreamLink::ReadAny(void* buf, unsigned int size, uint32_t* priority) {
  return m_kit->Read(m_instance, m_session, buf, size, priority);
}

int P2PStreamLink::Send(const void* data, unsigned int length) {
  return m_kit->Write(m_instance, m_session, data, length, 0);
}

int P2PStreamLink::Pending() { return m_kit->Pend(m_instance, m_session, 0); }

int P2PStreamLink::PathCode(uint32_t* code) { return m_kit->Info(m_instance, m_session, code); }

int P2PStreamLink::Connect(const std::function<bool()>&) {
  m_session = 0;
  uint32_t sess = 0;
  int r = m_kit ? m_kit->Open(m_instance, m_peer.c_str(), &sess) : p2pkit::kErrInit;
  if (r != 0) return r;
  m_session = sess;
  return 0;
}

int P2PStreamLink::Wait(int ms, int, int) {
  uint32_t sess = 0;
  // Reset first, so a wait that fails does not show the previous event.
  m_lastEvent = 0;
  m_lastPriority = p2pkit::kAnyPriority;
  m_lastResult = NextEvent(static_cast<uint32_t>(ms), &sess, &m_lastEvent, &m_lastPriority);
  if (m_lastResult != 0) return kNothing;
  switch (m_lastEvent) {
    case p2pkit::kEventRead: return kReadable;
    case p2pkit::kEventWrite: return kWritable;
    case p2pkit::kEventClose: return kClosed;
    default: return kNothing;
  }
}

int P2PStreamLink::Read(void* buf, int len) {
  uint32_t prio = p2pkit::kAnyPriority;
  int r = ReadAny(buf, static_cast<unsigned int>(len), &prio);
  if (r > 0) return r;
  // No data yet is 0; other failures, a too small buffer among them, become -1.
  return r == 0 || r == p2pkit::kErrNoData ? 0 : -1;
}

int P2PStreamLink::Write(const void* data, int len) {
  int r = Send(data, static_cast<unsigned int>(len));
  if (r >= 0) return r;
  // 0 means a full queue: the same data can be offered again later.
  return r == p2pkit::kErrBusy ? 0 : -1;
}

void P2PStreamLink::Close() {
  if (m_session && m_kit) m_kit->Close(m_instance, m_session);
  m_session = 0;
}
