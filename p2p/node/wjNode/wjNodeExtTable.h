// The node's extension drivers (16 slots) and their open instances, and the
// events drivers post from any thread on their way to the classes that opened
// the instances.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "p2p/node/wjNode/wjNodeClasses.h"
#include "p2p/node/wjNode/wjNodeDisp.h"
#include "p2p/node/wjNode/wjNodeExt.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeLocked.h"

class CWJNodeExtTable : public IWJExtProc {
 public:
  CWJNodeExtTable(CWJNodeClasses& classes, CWJNodeDisp& disp, const std::atomic<uint32_t>& running);
  ~CWJNodeExtTable();
  CWJNodeExtTable(const CWJNodeExtTable&) = delete;
  CWJNodeExtTable& operator=(const CWJNodeExtTable&) = delete;

  uint32_t Attach(IWJBase* driver, uint32_t index, uint32_t size);
  uint32_t Depend(uint32_t index, uint32_t other);
  // Initialises every attached driver; false at the first that refuses.
  bool InitializeAll(void* context);
  void CleanAll();
  // Takes the instance table; false when memory runs out. Destroy frees it and
  // every event; callers have stopped every thread that could use them.
  bool Create(uint32_t count);
  void Destroy();

  // An instance of a driver for a class; an index that names no driver opens
  // an instance that can only be closed. 0 when none could be opened.
  uint32_t Open(const WjNodeLocked& locked, uint32_t driver, const char* text1, const char* text2, uint32_t value,
                uint32_t context, uint32_t classId);
  uint32_t Close(const WjNodeLocked& locked, uint32_t ext, uint32_t value);
  uint32_t Write(const WjNodeLocked& locked, uint32_t ext, uint32_t a, const void* data, uint32_t* size, uint32_t b);
  uint32_t Read(const WjNodeLocked& locked, uint32_t ext, uint32_t a, void* data, uint32_t* size, uint32_t b);
  uint32_t Ctrl(const WjNodeLocked& locked, uint32_t ext, uint32_t code, const void* in, uint32_t inSize, void* out,
                uint32_t* outSize);

  // Any thread: an event for the class of an instance.
  uint32_t PostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3);
  uint32_t OnEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) override {
    return PostEvent(ext, v1, v2, v3);
  }
  // The node thread without the lock: takes the posted events over.
  void MoveEvents();
  // The node thread: hands the events taken over to their classes.
  void RunEvents(const WjNodeLocked& locked);

 private:
  struct SLOT_S {
    IWJExtDriver* driver;
    uint16_t size;
    uint16_t initialised;
  };
  struct EXT_S {
    tagWJ_NODE_S link;
    uint32_t instance;
    uint16_t driver;   // 0xFFFF free
    uint16_t cookie;
    uint32_t context;
    uint32_t classId;  // 0xFFFF free
  };
  struct EXTEV_S {
    tagWJ_NODE_S link;
    uint32_t ext;
    uint32_t v1, v2, v3;
  };
  EXT_S* Unit(uint32_t handle);
  IWJExtDriver* DriverOf(EXT_S* e);

  CWJNodeClasses& m_classes;
  CWJNodeDisp& m_disp;
  const std::atomic<uint32_t>& m_running;
  SLOT_S m_slots[16];
  EXT_S* m_exts = nullptr;
  uint32_t m_count = 0;
  tagWJ_NODE_LIST_S m_free, m_used;
  // Posted from any thread under m_mutex, then taken over by the node thread
  // (m_evNode and m_evNodeFree are its own).
  pthread_mutex_t m_mutex;
  tagWJ_NODE_LIST_S m_evPosted, m_evPostFree, m_evNode, m_evNodeFree;
};
