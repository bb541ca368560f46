/*
 * Forwards replies and requests unchanged to the owning CWJMonitorNode and hands OnExtRequest's
 * result back, so the owner decides what the node is told.
 */
#include "p2p/node/wjMonitorNodeProc.h"

#include "p2p/node/wjMonitorNode.h"

void CWJMonitorNodeProc::OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) {
  m_pOwner->OnReply(object, error, data, size, param);
}

int32_t CWJMonitorNodeProc::OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                         uint32_t handle, uint32_t param) {
  return m_pOwner->OnExtRequest(object, method, data, size, handle, param);
}
