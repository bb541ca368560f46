// The data object class (class 4): objects that carry the owner's data to their
// peers, either as messages to every peer of the object or, in buffered mode,
// as prioritised writes and reads towards one peer.
#pragma once

#include <cstdint>

#include "p2p/node/wjData/wjDataMsg.h"
#include "p2p/node/wjNode/wjNodeClass.h"

class CWJClassData : public IWJClass {
 public:
  CWJClassData() = default;
  ~CWJClassData() override;
  CWJClassData(const CWJClassData&) = delete;
  CWJClassData& operator=(const CWJClassData&) = delete;

  void Delete() override;
  uint32_t OnInitialize(void* context, IWJClassProc* proc, uint32_t size, uint32_t flag) override;
  void OnClean() override;
  uint32_t OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) override;
  void OnDelete(uint32_t instance) override;
  uint32_t OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  uint32_t OnExtReply(uint32_t instance, uint32_t error, const void* data, uint32_t size, uint32_t handle) override;
  uint32_t OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S* result, uint32_t mcast,
                  uint32_t peer) override;
  uint32_t OnReceive(uint32_t instance, uint32_t priority, uint32_t code, uint32_t extra, uint32_t peer) override;
  uint32_t OnDisp(uint32_t instance, uint32_t mask) override;
  void OnNotify(uint32_t instance, uint32_t code, uint32_t param0, uint32_t param1) override;
  void OnExtend(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t context) override;
  void OnTimer(uint32_t seconds) override;

  enum : uint32_t {
    FLAG_RESEND = 0x01,    // keep a copy of a message no peer took, for one resend
    FLAG_BUFFERED = 0x02,  // buffered mode
    FLAG_SENDOPT = 1u << 18,
  };

 private:
  struct DATA_S {
    tagWJ_NODE_S link;
    tagWJ_NODE_S resendLink;
    uint32_t object;
    uint32_t flags;
    uint32_t messageUnit;
    uint32_t resendCount;
    uint8_t* copy;
    uint32_t copyCapacity;
    uint32_t copyLength;
    uint32_t bufPeer;
    uint32_t writeUnits[4];
  };

  DATA_S* Record(uint32_t instance);
  uint32_t GetBufIOPeer(DATA_S& d);
  // Whether a peer is the object's own: the one its group names.
  bool OwnPeer(DATA_S& d, uint32_t peer);
  uint32_t ChangePeer(DATA_S& d, uint32_t peer);
  void Clean(DATA_S& d);
  void Resend(DATA_S& d);
  uint32_t Message(DATA_S& d, const void* data, uint32_t size, uint32_t param);
  uint32_t BufWrite(DATA_S& d, const void* data, uint32_t size, uint32_t param);
  uint32_t BufRead(DATA_S& d, const void* data, uint32_t size);
  uint32_t BufRemain(DATA_S& d, const void* data, uint32_t size);
  void Report(DATA_S& d, uint32_t method, uint32_t priority, uint32_t peer);

  IWJClassProc* m_proc = nullptr;
  uint32_t m_text = 0;
  DATA_S* m_records = nullptr;
  uint32_t m_count = 0;
  tagWJ_NODE_LIST_S m_free{nullptr, nullptr};
  tagWJ_NODE_LIST_S m_active{nullptr, nullptr};
  tagWJ_NODE_LIST_S m_resend{nullptr, nullptr};
  uint8_t* m_recv = nullptr;
};
