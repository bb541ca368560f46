// The base of every kit thread: started at a scheduling priority, with a pure
// body, a termination event another thread can wait on, and a small queue of
// four-word messages.
#pragma once

#include <pthread.h>

#include <cstdint>

class CWJThread {
 public:
  CWJThread();
  virtual ~CWJThread();
  CWJThread(const CWJThread&) = delete;
  CWJThread& operator=(const CWJThread&) = delete;

  // The thread's body; its result is ignored.
  virtual uint32_t Proc() = 0;

  // Asks for the round-robin policy at that priority; where the process may not
  // use it, the thread runs with the default policy (logged once per process).
  uint32_t Start(uint32_t priority);
  void WaitForTermination();
  uint32_t PostMessage(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3);
  // 0 for a quit message (code 0xFFFF or more), which is consumed all the same.
  uint32_t GetMessage(uint32_t* code, uint32_t* p1, uint32_t* p2, uint32_t* p3);
  uint32_t PeekMessage(uint32_t* code, uint32_t* p1, uint32_t* p2, uint32_t* p3);
  int32_t Terminate(uint32_t signal);

  bool IsStarted() const { return m_started != 0; }
  // True on the thread that runs this object's Proc.
  bool IsSelf() const;

  static void* ThreadProc(void* self);

 private:
  // Auto-reset event for one waiter.
  struct Event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t signalled;
    uint32_t waiting;
  };
  struct Msg {
    Msg* prev;
    Msg* next;
    void* list;
    uint32_t code, p1, p2, p3;
  };
  struct List {
    Msg* head;
    Msg* tail;
  };

  static void EventInit(Event& e);
  static void EventDestroy(Event& e);
  static void EventSet(Event& e);
  static void EventWait(Event& e);
  static void EventClear(Event& e);
  static void ListAppend(List& l, Msg* m);
  static Msg* ListTakeFirst(List& l);

  pthread_t m_thread;
  uint32_t m_started;
  Event m_msgEvent;
  Event m_termEvent;
  List m_free;
  List m_queue;
  pthread_mutex_t m_queueMutex;
};
