// The peer-to-peer session's connection: one kit instance for each run of the session and one
// kit session at a time on it, to the peer named. The kit's own results and events come through
// as they are: the session tells a full send queue, a message longer than its buffer and a
// session that went apart by them, and it takes the events of every session of the instance
// (the sign-in to the server is told on the instance's own). The kit's event wait cannot be
// woken: a wait is one event wait of the time asked.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "Funclib/Session/DevLink.h"
#include "Funclib/Session/P2PKit.h"

class P2PStreamLink : public orv::IDevLink {
 public:
  explicit P2PStreamLink(IP2PKit* kit) : m_kit(kit) {}
  bool HasKit() const { return m_kit != nullptr; }
  void SetPeer(const std::string& peer) { m_peer = peer; }

  // The run's instance, as a client of the server and relays given: the kit's result.
  int Begin(const char* user, const char* password, const char* server, const char* relays,
            const p2pkit::Config& cfg, p2pkit::LogProc log);
  // The instance's own name at the server: the kit's result.
  int Self(char* buf, unsigned int size);
  // Closes the session and ends the instance.
  void End();
  uint32_t Instance() const { return m_instance; }
  uint32_t Session() const { return m_session; }

  // The kit's next event of any session of the instance, in at most ms: the kit's result.
  // *session goes in as the kit is asked and comes out as the session the event is of.
  int NextEvent(uint32_t ms, uint32_t* session, uint32_t* event, uint32_t* priority);
  // What the last Wait saw: the kit's result, and the event with its session and priority.
  int LastResult() const { return m_lastResult; }
  uint32_t LastEvent() const { return m_lastEvent; }
  uint32_t LastPriority() const { return m_lastPriority; }
  // The first message waiting (*priority goes in as the kit is asked, kAnyPriority for any, and
  // comes out as the message's): the kit's result, a count, kErrNoData or kErrBufSize (the
  // message stays first in line) among them.
  int ReadAny(void* buf, unsigned int size, uint32_t* priority);
  // Hands data to the kit at priority 0: the kit's result (kErrBusy: its queue is full now).
  int Send(const void* data, unsigned int length);
  // Messages of priority 0 the peer has not yet confirmed.
  int Pending();
  // The session's path code: the kit's result.
  int PathCode(uint32_t* code);

  // Opens a session to the peer without waiting for its connect event (the session takes it as
  // an event): 0, or the kit's result.
  int Connect(const std::function<bool()>& keepGoing) override;
  bool Connected() const override { return m_session != 0; }
  // One event wait of ms (the wake descriptor cannot end it): kReadable, kWritable or kClosed
  // for an event of those, else kNothing; what it saw in LastResult and LastEvent.
  int Wait(int ms, int wakeFd, int want) override;
  int Read(void* buf, int len) override;
  int Write(const void* data, int len) override;
  // Closes the session; the instance stays.
  void Close() override;

 private:
  IP2PKit* m_kit;
  std::string m_peer;
  uint32_t m_instance = 0;
  uint32_t m_session = 0;
  int m_lastResult = 0;
  uint32_t m_lastEvent = 0;
  uint32_t m_lastPriority = 0;
};
