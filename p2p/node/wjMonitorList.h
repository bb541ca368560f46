// The process-wide table of monitor instances behind the kit's function
// interface: 64 slots, each named by (slot << 16) | cookie.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

class CWJMonitor;
struct tagWJ_INIT_CFG_S;

class CWJMonitorList {
 public:
  enum : uint32_t { SLOT_MAX = 64 };

  CWJMonitorList();
  virtual ~CWJMonitorList();
  CWJMonitorList(const CWJMonitorList&) = delete;
  CWJMonitorList& operator=(const CWJMonitorList&) = delete;

  int Initialize(uint32_t* puInstID, uint32_t uMode, const char* lpszUser, const char* lpszPass,
                 const char* lpszSvrAddr, const char* lpszRelayList, const tagWJ_INIT_CFG_S* pInitCfg);
  int Cleanup(uint32_t uInstID);
  // The instance of a handle, checked without the list lock; null when none.
  // *pbWrongForm is set when the slot index or the cookie is wrong.
  CWJMonitor* Find(uint32_t uInstID, bool* pbWrongForm = nullptr) const;
  uint32_t Count() const { return m_uCount.load(); }

 private:
  struct SLOT_S {
    std::atomic<uint16_t> cookie{0};
    std::atomic<uint16_t> inUse{0};
    std::atomic<CWJMonitor*> monitor{nullptr};
  };

  uint32_t PrivInitialize();
  void PrivClean();
  int TakeFree();

  std::atomic<uint32_t> m_uCount{0};
  SLOT_S m_slots[SLOT_MAX];
  bool m_free[SLOT_MAX];
  pthread_mutex_t m_lock;
};

extern CWJMonitorList s_listMoniter;

// The stamp that leads a client's user part: the wall clock's milliseconds
// (truncated to 32 bits) shifted up by 16, ORed with its seconds.
uint32_t wjMonitorUserStamp(uint64_t seconds, uint32_t microseconds);
