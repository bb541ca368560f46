// Bounded frame queue between a player's intake and its decode thread: a fixed circle of nodes
// whose data buffers grow on demand and are reused.
#pragma once
#include <pthread.h>

#include <atomic>
#include <vector>

class CRingBuffer {
 public:
  explicit CRingBuffer(int count);
  virtual ~CRingBuffer();
  CRingBuffer(const CRingBuffer&) = delete;
  CRingBuffer& operator=(const CRingBuffer&) = delete;

  void Init(int count);
  void Release();

  int Write(const char* data, int length, int flag, double timestamp);
  int Read(char* buffer, int size, int* flag, double* timestamp);
  // Like Read, but grows `buffer` so the oldest frame is never cut (plus the 8 zero bytes).
  int ReadInto(std::vector<char>& buffer, int* flag, double* timestamp);
  // The read behind both: `reserve` gets the bytes needed (the frame and the 8 zero bytes) and
  // gives the buffer to copy into and its size (a smaller one cuts the frame). It is called with
  // the ring's mutex held, so it may only allocate.
  using Reserve = char* (*)(void* ctx, int need, int* size);
  int ReadWith(Reserve reserve, void* ctx, int* flag, double* timestamp);
  int ResetContent();

  int GetReadCount() const;
  bool BufferIsFull() const;
  int SetDelayCount(int n);
  int GetDelayCount() const;
  bool CanRead() const;
  void SetBufferName(const char* name);
  const char* GetBufferName() const { return m_szName; }
  int GetMaxCount() const;

  char* LockWriteBuffer(int length);
  int UnLockWriteBuffer(char* buffer, int length, int flag, double timestamp);
  char* LockReadBuffer(int* length, int* flag, double* timestamp);
  int UnLockReadBuffer(void* buffer);

  int GetReadTimeStamp(double* timestamp);
  int IsKeyFrame(int* flag);
  int GetFirstBufferTimeStamp(double* timestamp);

 private:
  struct Node {
    char* data;
    int length;
    int flag;
    double timestamp;
    Node* next;
    Node* prev;
    int capacity;
  };

  int FinishWriteLocked(bool inPlace);  // steps after a node has been filled
  bool TakeReadable();                  // the opening tests of a read

  Node* m_pNodes = nullptr;
  Node* m_pWrite = nullptr;
  Node* m_pRead = nullptr;
  // Counts and flags are read without the mutex by the opposite thread, so they are atomic words.
  std::atomic<int> m_nMaxCount{0};
  std::atomic<int> m_nReadCount{0};
  std::atomic<int> m_nDelayCount{1};
  std::atomic<int> m_bBuffering{1};
  mutable pthread_mutex_t m_mutex;
  char* m_pLockedWrite = nullptr;
  char m_szName[100] = {0};
  char* m_pLockedRead = nullptr;
};
