// The monitor instance's hold on one node: its configuration, the data class as
// class 4, the server peer object, the login and the calls to the server, and
// the node's callbacks, which become messages for the instance's thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/node/wjMonitorNodeProc.h"
#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjSocket.h"
#include "p2p/transport/wjString.h"

struct tagWJ_INIT_CFG_S;
class CWJMonitor;
class CWJClassData;

// Where nodes come from: wjNewNode. Tests put a factory of fake nodes here.
typedef IWJNode* (*WJ_NEW_NODE_PROC)();
extern std::atomic<WJ_NEW_NODE_PROC> g_pfnMonitorNewNode;

class CWJMonitorNode {
 public:
  enum : uint32_t { CALL_MAX = 32, SESS_MAX = 32 };

  CWJMonitorNode();
  virtual ~CWJMonitorNode();
  CWJMonitorNode(const CWJMonitorNode&) = delete;
  CWJMonitorNode& operator=(const CWJMonitorNode&) = delete;

  void Attach(CWJMonitor* owner) { m_pOwner = owner; }
  // The six settings words of the instance: queue sizes [0]-[3], open time-out, socket value.
  uint32_t Initialize(uint32_t uSessMax, const char* lpszSvrName, const WJ_ADDR_S& svrAddr, const char* lpszClass,
                      const tagWJ_RELAY_INFO_S* pRelay, uint32_t uRelayNum, const uint32_t* settings);
  void Clean();
  uint32_t Login(const char* lpszUser, const char* lpszPass, const char* lpszCmmt);
  void Logout();
  uint32_t CallRequest(const char* lpszText, uint32_t uParam1, uint32_t uParam2);

  uint32_t CallAlloc(uint16_t uMethod, uint32_t uParam1, uint32_t uParam2);
  void CallFree(uint32_t handle);
  uint32_t CallGetInfo(uint32_t handle, uint32_t* method, uint32_t* param1, uint32_t* param2);

  void OnReply(uint32_t obj, uint32_t result, const void* data, uint32_t size, uint32_t param);
  int32_t OnExtRequest(uint32_t obj, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                       uint32_t param);

  IWJNode* Node() const { return m_pNode.load(std::memory_order_acquire); }
  uint32_t SelfObject() const { return m_uSelf.load(std::memory_order_acquire); }
  WjObjHandle ServerObject() const { return WjObjHandle::FromRaw(m_uServer.load()); }
  uint32_t LoggedIn() const { return m_uLogin.load(); }
  // Calls taken and not yet answered.
  uint32_t CallsInUse();

 private:
  struct CALL_S {
    uint16_t cookie;
    uint16_t method;
    uint32_t param1;
    uint32_t param2;
    bool used;
  };

  void CallTableFree();

  CWJMonitor* m_pOwner = nullptr;
  CWJMonitorNodeProc m_proc;
  std::atomic<IWJNode*> m_pNode{nullptr};
  CWJClassData* m_pData = nullptr;
  WJ_STRING m_strSelf;
  std::atomic<uint32_t> m_uSelf{0};
  std::atomic<uint32_t> m_uServer{0};  // read on the node thread
  std::atomic<uint32_t> m_uLogin{0};

  // The call table is taken on the instance's threads and released on the node
  // thread: it has a lock of its own.
  pthread_mutex_t m_callLock;
  std::vector<CALL_S> m_calls;
  std::vector<uint32_t> m_callFree;  // indices, first free first
  std::vector<uint32_t> m_callUsed;  // indices in order of taking
};
