// What every part of the peer class reads of its surroundings: the session layer, the
// node, the role, the markup, the clock, the self object and the index of the server
// entry. The table of entries and the parts each hold it; every call runs under the node
// lock.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNode.h"
#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/transport/wjHandle.h"

class CWJPeerEnv {
 public:
  // No entry: the server index while there is no server entry.
  enum : uint32_t { NO_ENTRY = 0xFFFF };

  CWJPeerEnv() = default;
  CWJPeerEnv(const CWJPeerEnv&) = delete;
  CWJPeerEnv& operator=(const CWJPeerEnv&) = delete;

  void Attach(IWJNodeSocket* socket, CWJNodeClassProc* proc) {
    m_socket = socket;
    m_proc = proc;
  }
  bool Attached() const { return m_socket && m_proc; }
  bool HasNode() const { return m_proc != nullptr; }
  IWJNodeSocket& Socket() { return *m_socket; }
  CWJNodeClassProc& Node() { return *m_proc; }

  void SetRole(uint32_t server) { m_server = server; }
  uint32_t IsServerRole() const { return m_server; }
  void SetMarkup(uint32_t markup) { m_markup = markup; }
  uint32_t Markup() const { return m_markup; }
  void SetSecond(uint32_t seconds) { m_second = seconds; }
  uint32_t Second() const { return m_second; }
  WjPeerId Self() const { return m_self; }
  void SetSelf(WjPeerId object) { m_self = object; }
  uint32_t ServerIndex() const { return m_serverEntry; }
  void SetServerIndex(uint32_t index) { m_serverEntry = index; }

 private:
  IWJNodeSocket* m_socket = nullptr;
  CWJNodeClassProc* m_proc = nullptr;
  uint32_t m_server = 0;
  uint32_t m_markup = 0;
  uint32_t m_second = 0;
  WjPeerId m_self;
  uint32_t m_serverEntry = NO_ENTRY;
};
