// The node's callbacks of a monitor instance's node: each goes on to its
// CWJMonitorNode, which turns it into a message for the instance's thread.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNode.h"

class CWJMonitorNode;

class CWJMonitorNodeProc : public IWJNodeProc {
 public:
  explicit CWJMonitorNodeProc(CWJMonitorNode* owner) : m_pOwner(owner) {}
  void OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) override;
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                       uint32_t param) override;

 private:
  CWJMonitorNode* m_pOwner;
};
