// The node as its owner sees it: the configuration, the result codes of object
// requests and replies, the owner's callbacks (IWJNodeProc) and the node's own
// calls (IWJNode). It needs no other header of the kit, so a program that runs a
// node in a server role (see wjServer.h) sees nothing of the node's insides.
#ifndef WJ_NODE_IF_H
#define WJ_NODE_IF_H

#include <cstdint>

class IWJBase;
struct tagWJ_RELAY_INFO_S;

// Node configuration. Words [0]-[10] that are 0 or 65535 or more keep their
// default; [11]-[18] are taken as given.
struct WJ_CFG_S {
  char info[128];
  uint32_t word[19];
};
static_assert(sizeof(WJ_CFG_S) == 128 + 19 * 4, "WJ_CFG_S is 204 bytes");

// Node result codes of object requests, replies and class handlers.
enum : uint32_t {
  WJ_NODE_OK = 0,
  WJ_NODE_ERR_FAILED = 1,
  WJ_NODE_ERR_PARAM = 2,
  WJ_NODE_ERR_METHOD = 4,
  WJ_NODE_ERR_OBJECT = 5,
  WJ_NODE_ERR_NOTAVAIL = 6,
  WJ_NODE_ERR_LOGOUT = 10,
  WJ_NODE_ERR_LOGIN = 11,
  WJ_NODE_ERR_TIMEOUT = 12,
  WJ_NODE_ERR_DENIED = 13,
  WJ_NODE_ERR_REFUSED = 14,
  WJ_NODE_ERR_ADDRUSED = 17,
  WJ_NODE_ERR_NOROOM = 19,
  WJ_NODE_ERR_CHECK = 21,
  WJ_NODE_ERR_NODATA = 24,
};

// Notify codes the node itself produces.
enum : uint32_t {
  WJ_NOTIFY_CREATE = 0,
  WJ_NOTIFY_DELETE = 1,
  WJ_NOTIFY_SYNC = 2,
  WJ_NOTIFY_MASTER = 3,
  WJ_NOTIFY_WAITER = 4,
};

// The owner's callbacks; they run on the node thread without the node lock.
class IWJNodeProc {
 public:
  virtual void OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) = 0;
  // Negative: the owner answers later with ObjectExtReply; 0 or more is the answer now.
  virtual int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                               uint32_t param) = 0;

 protected:
  ~IWJNodeProc() {}
};

class IWJNode {
 public:
  virtual void* GetSocketPrivate(uint32_t driver) = 0;
  virtual uint32_t AttachExtend(IWJBase* driver, uint32_t index, uint32_t size) = 0;
  virtual uint32_t AttachExtDepend(uint32_t index, uint32_t other) = 0;
  virtual uint32_t AttachClass(IWJBase* cls, uint32_t classId, uint32_t size) = 0;
  virtual uint32_t SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count) = 0;
  virtual uint32_t Initialize(void* context, IWJNodeProc* proc, const WJ_CFG_S* cfg) = 0;
  virtual void Clean() = 0;
  virtual uint32_t Reset(uint32_t value) = 0;
  virtual uint32_t SetAddr(const char* text) = 0;
  virtual uint32_t GetAddr(char* buffer, uint32_t size, uint32_t driver) = 0;
  virtual uint32_t ObjectAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag) = 0;
  virtual void ObjectDelete(uint32_t object) = 0;
  virtual uint32_t ObjectEnum(uint32_t after, uint32_t classId) = 0;
  virtual uint32_t ObjectGetID(const char* name) = 0;
  virtual uint32_t ObjectGetName(uint32_t object, char* buffer, uint32_t size) = 0;
  virtual uint32_t ObjectGetClass(uint32_t object, uint32_t* classId) = 0;
  virtual uint32_t ObjectGetInstID(uint32_t object, uint32_t* instance) = 0;
  virtual uint32_t ObjectSetGroup(uint32_t object, uint32_t group) = 0;
  virtual uint32_t ObjectGetGroup(uint32_t object, uint32_t* group) = 0;
  virtual uint32_t ObjectSync(uint32_t object, uint32_t peer, uint32_t on) = 0;
  virtual uint32_t ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                 uint32_t param) = 0;
  virtual uint32_t ObjectExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                  uint32_t handle) = 0;
  virtual void Delete() = 0;
  virtual ~IWJNode() {}
};

#endif
