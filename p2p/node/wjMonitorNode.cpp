/*
 * Starts one node for a monitor, logs in to the server, sends it calls and sorts what comes back.
 * The owner must be attached first, since the callbacks use it without a check, and Initialize
 * must succeed before Login or CallRequest can send anything. Both take a slot in the call table
 * and send its handle along with the request; OnReply finds the slot by that handle and frees it.
 * The node pointer, object ids and login mark are atomics because the callbacks use them on
 * another thread.
 */
#include "p2p/node/wjMonitorNode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "p2p/wj.h"
#include "p2p/node/wjData/wjClassData.h"
#include "p2p/node/wjData/wjDataMsg.h"
#include "p2p/node/wjMonitor.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjSysNet.h"
#include "p2p/transport/wjUtil.h"

std::atomic<WJ_NEW_NODE_PROC> g_pfnMonitorNewNode{&wjNewNode};

namespace {

enum : uint32_t {
  PEER_METHOD_LOGIN = 32,
  PEER_METHOD_LOGOUT = 33,
  PEER_METHOD_CALL = 35,
  PEER_METHOD_MESSAGE = 36,
  PEER_METHOD_SETADDR = 37,
  SYNC_METHOD = 0,
  ERROR_METHOD = 1,
  TEXT_METHOD = 31,
  // A reply parameter with its upper half all ones belongs to an info request. A call handle
  // cannot look like that: its upper half is a slot index, at most 31.
  GETINFO_FORM = 0xFFFF0000u,
};

// Node results count as errors only when positive as signed numbers: 19 is an error, while 0 and
// 0xFFFFFFFF, read as -1, both pass as success.
bool Positive(uint32_t r) { return static_cast<int32_t>(r) > 0; }

// The server address record of SetAddr: the address, then no proxy.
struct SVR_ADDR_S {
  WJ_ADDR_S addr;
  char proxy[128];
};
static_assert(sizeof(SVR_ADDR_S) == 148, "server address record is 148 bytes");

// Copies the bytes, so the data needs no alignment. A block too short for the word reads as 0:
// index 1 needs at least 8 bytes.
uint32_t Word(const void* data, uint32_t size, uint32_t index) {
  uint32_t v = 0;
  if (data && size >= (index + 1) * 4) std::memcpy(&v, static_cast<const uint8_t*>(data) + index * 4, 4);
  return v;
}

}  // namespace

CWJMonitorNode::CWJMonitorNode() : m_proc(this) { pthread_mutex_init(&m_callLock, nullptr); }

CWJMonitorNode::~CWJMonitorNode() {
  Clean();
  pthread_mutex_destroy(&m_callLock);
}

uint32_t CWJMonitorNode::Initialize(uint32_t uSessMax, const char* lpszSvrName, const WJ_ADDR_S& svrAddr,
                                    const char* lpszClass, const tagWJ_RELAY_INFO_S* pRelay, uint32_t uRelayNum,
                                    const uint32_t* settings) {
  // Whatever an earlier start left goes first: a failure leaves the wrapper clean.
  Clean();
  if (uSessMax > SESS_MAX) {
    dprintf_level(0, "MonitorNode::Initialize, Session number limit: %u", static_cast<uint32_t>(SESS_MAX));
    return 0;
  }
  pthread_mutex_lock(&m_callLock);
  m_calls.assign(CALL_MAX, CALL_S{0, 0, 0, 0, false});
  m_callFree.clear();
  m_callUsed.clear();
  for (uint32_t i = 0; i < CALL_MAX; ++i) {
    m_calls[i].cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    m_callFree.push_back(i);
  }
  pthread_mutex_unlock(&m_callLock);

  WJ_NEW_NODE_PROC make = g_pfnMonitorNewNode.load();
  // Without a factory of its own the instance runs the kit's node.
  IWJNode* node = make ? make() : wjNewNode();
  if (!node) {
    dprintf_level(0, "MonitorNode::Initialize, Alloc Node object falied");
    Clean();
    return 0;
  }
  // Published before the node is initialised, so that callbacks can find it through Node and Clean
  // can release it when a later step fails.
  m_pNode.store(node, std::memory_order_release);
  m_pData = new (std::nothrow) CWJClassData();
  if (!m_pData) {
    dprintf_level(0, "MonitorNode::Initialize, Alloc DataClass object falied");
    Clean();
    return 0;
  }
  node->AttachClass(m_pData, WJ_CLASS_Data, uSessMax);

  // The configured local address is the loopback one; towards the server the
  // system's choice of address is used instead.
  WJ_ADDR_S local{};
  wjStrToAddr("0:0:0:127.0.0.1:0:0", &local);
  IWJSysNet* net = wjGetSysNet();
  if (!net || !net->NetSelectAddr(&local, &svrAddr)) {
    dprintf_level(0, "MonitorNode::Initialize, Select address falied");
    wjStrToAddr("0:0:0:127.0.0.1:0:0", &local);
  }
  char text[64];
  if (wjAddrToStr(&local, text, sizeof text)) node->SetAddr(text);

  WJ_CFG_S cfg;
  std::memset(&cfg, 0, sizeof cfg);
  std::snprintf(cfg.info, sizeof cfg.info, "%s", lpszClass ? lpszClass : "");
  // The sizes grow with the session limit: 32 sessions give 72, 4, 144 and 256, then 32 three
  // times.
  cfg.word[0] = uSessMax * 2 + 8;
  cfg.word[1] = 4;
  cfg.word[2] = uSessMax * 4 + 16;
  cfg.word[3] = uSessMax * 8;
  cfg.word[4] = cfg.word[5] = cfg.word[6] = uSessMax;
  // Settings 0 to 3 fill words 7 to 10, and setting 5 fills word 11, where 0 is replaced by 6.
  // Setting 4 is not passed to the node.
  for (int i = 0; i < 4; ++i) cfg.word[7 + i] = settings[i];
  cfg.word[11] = settings[5] ? settings[5] : 6;
  if (!node->Initialize(this, &m_proc, &cfg)) {
    dprintf_level(0, "MonitorNode::Initialize, Init Node object falied");
    Clean();
    return 0;
  }
  if (uRelayNum && !node->SetRelay(pRelay, uRelayNum)) {
    dprintf_level(0, "MonitorNode::Initialize, Set relay list falied");
    Clean();
    return 0;
  }
  m_uServer = node->ObjectAdd(lpszSvrName, 0, 0, 0x10002);
  if (!m_uServer) {
    dprintf_level(0, "MonitorNode::Initialize, Add server peer object failed");
    Clean();
    return 0;
  }
  SVR_ADDR_S rec;
  std::memset(&rec, 0, sizeof rec);
  rec.addr = svrAddr;
  if (Positive(node->ObjectRequest(m_uServer, PEER_METHOD_SETADDR, &rec, sizeof rec, 0))) {
    dprintf_level(0, "MonitorNode::Initialize, Set server peer address failed");
    Clean();
    return 0;
  }
  return 1;
}

// Works on a half-started or already cleaned instance, since missing parts are skipped. The node
// is deleted before the data class that was attached to it.
void CWJMonitorNode::Clean() {
  IWJNode* node = m_pNode.load();
  if (node) {
    // Cleared before the teardown, so that callbacks still arriving no longer match the self
    // object in OnExtRequest.
    m_uSelf = 0;
    if (m_uServer) node->ObjectDelete(m_uServer);
    node->Clean();
    // The node thread has ended: no callback can see the node any more.
    m_pNode.store(nullptr, std::memory_order_release);
    node->Delete();
  }
  m_uServer = 0;
  if (m_pData) {
    m_pData->Delete();
    m_pData = nullptr;
  }
  m_uLogin = 0;
  CallTableFree();
}

void CWJMonitorNode::CallTableFree() {
  pthread_mutex_lock(&m_callLock);
  m_calls.clear();
  m_callFree.clear();
  m_callUsed.clear();
  pthread_mutex_unlock(&m_callLock);
}

uint32_t CWJMonitorNode::CallsInUse() {
  pthread_mutex_lock(&m_callLock);
  uint32_t n = static_cast<uint32_t>(m_callUsed.size());
  pthread_mutex_unlock(&m_callLock);
  return n;
}

// The handle carries the slot index in its upper half and the cookie in its lower: slot 3 with
// cookie 0x1234 gives 0x00031234. A return of 0 makes the callers give up before sending, as when
// no slot is free.
uint32_t CWJMonitorNode::CallAlloc(uint16_t uMethod, uint32_t uParam1, uint32_t uParam2) {
  pthread_mutex_lock(&m_callLock);
  uint32_t handle = 0;
  if (!m_callFree.empty()) {
    uint32_t i = m_callFree.front();
    m_callFree.erase(m_callFree.begin());
    CALL_S& c = m_calls[i];
    c.cookie = static_cast<uint16_t>(wjGetCookieShort(c.cookie));
    c.method = uMethod;
    c.param1 = uParam1;
    c.param2 = uParam2;
    c.used = true;
    m_callUsed.push_back(i);
    handle = (i << 16) | c.cookie;
  }
  pthread_mutex_unlock(&m_callLock);
  return handle;
}

void CWJMonitorNode::CallFree(uint32_t handle) {
  pthread_mutex_lock(&m_callLock);
  uint32_t i = handle >> 16;
  // A handle counts only while its slot is in use and the cookie matches, so freeing the same call
  // twice in a row changes nothing.
  if (i < m_calls.size() && m_calls[i].used && m_calls[i].cookie == (handle & 0xFFFFu)) {
    CALL_S& c = m_calls[i];
    // The used mark alone rejects the old handle while the slot is free; the cookie is there to
    // tell it from the handle of the slot's next call.
    c.cookie = static_cast<uint16_t>(wjGetCookieShort(c.cookie));
    c.used = false;
    c.method = 0;
    m_callUsed.erase(std::remove(m_callUsed.begin(), m_callUsed.end(), i), m_callUsed.end());
    m_callFree.push_back(i);
  }
  pthread_mutex_unlock(&m_callLock);
}

// Copies the values out under the lock and leaves the slot taken; OnReply frees it once it has
// acted on the reply. Each output pointer may be null.
uint32_t CWJMonitorNode::CallGetInfo(uint32_t handle, uint32_t* method, uint32_t* param1, uint32_t* param2) {
  pthread_mutex_lock(&m_callLock);
  uint32_t i = handle >> 16, found = 0;
  if (i < m_calls.size() && m_calls[i].used && m_calls[i].cookie == (handle & 0xFFFFu)) {
    if (method) *method = m_calls[i].method;
    if (param1) *param1 = m_calls[i].param1;
    if (param2) *param2 = m_calls[i].param2;
    found = 1;
  }
  pthread_mutex_unlock(&m_callLock);
  return found;
}

// Returns 1 once the request is sent, not once the server has accepted it. The outcome arrives in
// OnReply, which on success sets the self object and the login mark.
uint32_t CWJMonitorNode::Login(const char* lpszUser, const char* lpszPass, const char* lpszCmmt) {
  IWJNode* node = Node();
  if (!node) return 0;
  WJ_PEER_LOGIN_S rec;
  if (!wjMonitorLoginRecord(lpszUser, lpszPass, lpszCmmt, &rec)) return 0;
  uint32_t call = CallAlloc(PEER_METHOD_LOGIN, 0xFFFF, 0);
  if (!call) return 0;
  m_uLogin = 0;
  // Known before the request: its answer may come back on the node thread at once.
  m_strSelf.assign(lpszUser);
  uint32_t r = node->ObjectRequest(m_uServer, PEER_METHOD_LOGIN, &rec, sizeof rec, call);
  std::memset(&rec, 0, sizeof rec);
  if (Positive(r)) {
    dprintf_level(0, "MonitorNode: Login request, iErr=%d", static_cast<int>(r));
    CallFree(call);
    return 0;
  }
  return 1;
}

void CWJMonitorNode::Logout() {
  if (IWJNode* node = Node()) node->ObjectRequest(m_uServer, PEER_METHOD_LOGOUT, nullptr, 0, 0);
  m_uSelf = 0;
  m_uLogin = 0;
}

// Returns 0 on success and 1 on failure, the reverse of Login. Both parameters are kept in the
// slot and come back with MSG_CALL_REPLY, so the caller can match the answer to its call.
uint32_t CWJMonitorNode::CallRequest(const char* lpszText, uint32_t uParam1, uint32_t uParam2) {
  IWJNode* node = Node();
  if (!node) return 1;
  uint32_t call = CallAlloc(PEER_METHOD_CALL, uParam1, uParam2);
  if (!call) return 1;
  uint32_t r = node->ObjectRequest(m_uServer, PEER_METHOD_CALL, lpszText, 0, call);
  if (!Positive(r)) return 0;
  dprintf_level(0, "MonitorNode: CallRequest: iErr=%d", static_cast<int>(r));
  CallFree(call);
  return 1;
}

// Sorts a reply by the object asked, then by param: info replies go straight to the owner, while
// other server replies need a live call handle and are dropped without one.
void CWJMonitorNode::OnReply(uint32_t obj, uint32_t result, const void* data, uint32_t size, uint32_t param) {
  IWJNode* node = Node();
  if (!node) return;
  char name[WJ_MON_NAME_SIZE] = "";
  if (!node->ObjectGetName(obj, name, sizeof name)) name[0] = 0;
  dprintf_level(0, "MonitorNode: OnReply: szObj=%s, uErrCode=%u, uParam=%u", name, result, param);
  // Texts from the node end with their NUL; anything else is taken up to its size.
  WJ_STRING text(data ? static_cast<const char*>(data) : "", data ? static_cast<uint32_t>(strnlen(static_cast<const char*>(data), size)) : 0);
  if (obj == m_uServer) {
    if ((param & GETINFO_FORM) == GETINFO_FORM) {
      m_pOwner->PeerGetInfo(data, size, obj);
      return;
    }
    uint32_t method = 0, p1 = 0, p2 = 0;
    if (!CallGetInfo(param, &method, &p1, &p2)) return;
    if (method == PEER_METHOD_CALL) {
      // Without a login the answer is dropped, but the slot is still freed below.
      if (m_pOwner->IsLoggedIn()) m_pOwner->PostMessage(CWJMonitor::MSG_CALL_REPLY, result, p1, p2, text.c_str());
    } else if (method == PEER_METHOD_LOGIN) {
      dprintf_level(0, "MonitorNode: LoginReply: uErr=%u\r\n", result);
      if (result == 0) {
        // The object id and the login mark are set before the message is posted, so the instance's
        // thread finds them in place when it handles the reply.
        m_uSelf = node->ObjectGetID(m_strSelf.c_str());
        m_uLogin = 1;
      }
      m_pOwner->PostMessage(CWJMonitor::MSG_LOGIN_REPLY, result, 0, 0);
    }
    CallFree(param);
    return;
  }
  uint32_t cls = 0xFFFF;
  if (!node->ObjectGetClass(obj, &cls) || cls != 0) return;
  if ((param & GETINFO_FORM) == GETINFO_FORM) {
    m_pOwner->PeerGetInfo(data, size, obj);
    return;
  }
  if (m_pOwner->IsLoggedIn()) m_pOwner->PostMessage(CWJMonitor::MSG_PEER_REPLY, result, param, obj, text.c_str());
}

// Sorts a request by the object it arrived at: the self object, the server, a data object or
// another peer. It returns 0 for a request that is done with, a positive number for an error, and
// -1 for a call whose answer follows later through the handle.
int32_t CWJMonitorNode::OnExtRequest(uint32_t obj, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                                     uint32_t param) {
  IWJNode* node = Node();
  if (!node) return 1;
  char name[WJ_MON_NAME_SIZE] = "", peer[WJ_MON_NAME_SIZE] = "";
  if (!node->ObjectGetName(obj, name, sizeof name)) name[0] = 0;
  if (!node->ObjectGetName(param, peer, sizeof peer)) peer[0] = 0;
  WJ_STRING text(data ? static_cast<const char*>(data) : "", data ? static_cast<uint32_t>(strnlen(static_cast<const char*>(data), size)) : 0);
  uint32_t action = Word(data, size, 0);
  if (method == SYNC_METHOD)
    dprintf_level(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, uAction=%u, szPeer=%s", name, method, action,
                  peer);
  if (method == TEXT_METHOD) {
    dprintf_level(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, sData=%s, szPeer=%s", name, method,
                  text.c_str(), peer);
    return 0;
  }
  bool logged = m_pOwner->IsLoggedIn();
  uint32_t self = SelfObject();
  if (self && obj == self) {
    bool fromServer = param == m_uServer;
    if (method == PEER_METHOD_MESSAGE) {
      if (!logged) return 0;
      dprintf_level(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, szPeer=%s, uStamp=%u", name, method, peer,
                    wjMonitorStamp());
      if (fromServer) m_pOwner->PostMessage(CWJMonitor::MSG_SERVER_NOTIFY, 0, 0, 0, text.c_str());
      else m_pOwner->PostMessage(CWJMonitor::MSG_PEER_NOTIFY, param, 0, 0, text.c_str());
      return 0;
    }
    if (method == PEER_METHOD_CALL) {
      dprintf_level(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, szPeer=%s, uStamp=%u", name, method, peer,
                    wjMonitorStamp());
      if (!logged) return WJ_NODE_ERR_LOGOUT;
      // A queued call is answered later with this handle; if the queue does not take it, the node
      // gets an error at once.
      return m_pOwner->PostMessage(CWJMonitor::MSG_PEER_REQUEST, param, handle, 0, text.c_str()) ? -1 : 1;
    }
    if (method == SYNC_METHOD) {
      // Action 0 means out of sync. From the server it restarts the instance; from a peer it is
      // only passed on, like the other actions.
      if (fromServer && action == 0) {
        dprintf_level(0, "MonitorNode: OnExtRequest: Server unsync at objself.");
        m_pOwner->Restart(3);
      } else if (!fromServer && logged) {
        m_pOwner->PostMessage(CWJMonitor::MSG_PEER_SYNC, param, action, 0);
      }
      return 0;
    }
    return 0;
  }
  if (obj == m_uServer && m_uServer) {
    if (method == SYNC_METHOD && self && action == 0) {
      dprintf_level(0, "MonitorNode: OnExtRequest: Server unsync at objsvr");
      m_pOwner->Restart(3);
    } else if (method == ERROR_METHOD) {
      dprintf_level(0, "MonitorNode: OnExtRequest: szObj=%s, uMethod=%u, szPeer=%s, uStamp=%u", name, method, peer,
                    wjMonitorStamp());
      // The first word names the method that failed; only a login, 32, leads to a restart here.
      if (Word(data, size, 0) == PEER_METHOD_LOGIN) {
        dprintf_level(0, "MonitorNode: OnExtRequest: Server unsync at objsvr");
        m_pOwner->Restart(1);
      }
    }
    return 0;
  }
  uint32_t cls = 0xFFFF;
  if (!node->ObjectGetClass(obj, &cls)) return 0;
  if (cls == WJ_CLASS_Data) {
    if (method == WJ_DATA_EXT_ACKED || method == WJ_DATA_EXT_WAITING) {
      if (!logged) {
        dprintf_level(0, "CWJMonitor::DataEvent, service off");
        return 0;
      }
      if (!m_pOwner->PostMessage(CWJMonitor::MSG_DATA_EVENT, obj, method, Word(data, size, 1)))
        dprintf_level(0, "CWJMonitor::DataEvent, PostMassge failed");
    } else if (method == SYNC_METHOD && logged) {
      m_pOwner->PostMessage(CWJMonitor::MSG_DATA_SYNC, obj, action, 0);
    }
    return 0;
  }
  // The last value tells where the sync arrived: 1 at the peer's own object, 0 at the self object
  // with the peer in param.
  if (cls == 0 && method == SYNC_METHOD && logged) m_pOwner->PostMessage(CWJMonitor::MSG_PEER_SYNC, obj, action, 1);
  return 0;
}
