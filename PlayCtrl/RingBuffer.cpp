/*
 * Queues frames in a circle of nodes that own their data buffers: a write fills m_pWrite and steps
 * on, a read empties m_pRead and steps on. Copying and in-place writes both end in
 * FinishWriteLocked, and Read and ReadInto both go through ReadWith. One node is kept free for
 * writing, so a full ring normally drops its oldest frame to take a new one. Reads give nothing
 * while m_bBuffering is set, which lasts until m_nDelayCount frames have gathered. Node pointers
 * change only under m_mutex.
 */
#include "PlayCtrl/RingBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

namespace {
// Unlocks on every early return. The mutex has default attributes and must not be locked twice by
// one thread, so a method holding it may call only helpers that do not lock.
struct Lock {
  explicit Lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Lock() { pthread_mutex_unlock(m_); }
  pthread_mutex_t* m_;
};
constexpr int kWriteSpare = 2048;  // a steady stream of similar frames then allocates nothing
constexpr int kLockSpare = 100;
constexpr int kReadPad = 8;        // zero bytes written behind every frame read out
constexpr int kMaxFrame = INT32_MAX - 4096;  // leaves room for the spare and the pad
}  // namespace

CRingBuffer::CRingBuffer(int count) {
  pthread_mutex_init(&m_mutex, nullptr);
  Init(count);
}

CRingBuffer::~CRingBuffer() {
  Release();
  pthread_mutex_destroy(&m_mutex);
}

// Drops all queued frames and makes pointers from the lock calls invalid. Release takes the mutex
// itself and so must run before the lock here. If memory runs out the ring has no nodes: writes
// then fail and reads return nothing.
void CRingBuffer::Init(int count) {
  Release();
  if (count < 1) count = 1;
  Lock lock(&m_mutex);
  // Zeroed nodes have null data and no capacity, so the first write allocates and Release can free
  // nodes that were never used.
  m_pNodes = static_cast<Node*>(std::calloc(static_cast<size_t>(count), sizeof(Node)));
  if (!m_pNodes) {
    orv::LogError(kLogOwner, "CRingBuffer: init failed, no memory for %d nodes ", count);
    return;
  }
  for (int i = 0; i < count; ++i) {
    m_pNodes[i].next = &m_pNodes[(i + 1) % count];
    // Adding count keeps the index from going negative: with 4 nodes, node 0 gets (0 + 4 - 1) % 4
    // = 3 as its predecessor.
    m_pNodes[i].prev = &m_pNodes[(i + count - 1) % count];
  }
  m_nMaxCount = count;
  m_nReadCount = 0;
  m_pWrite = m_pRead = m_pNodes;
}

void CRingBuffer::Release() {
  Lock lock(&m_mutex);
  if (m_pNodes) {
    for (int i = 0; i < m_nMaxCount; ++i) std::free(m_pNodes[i].data);
    std::free(m_pNodes);
  }
  m_pNodes = m_pWrite = m_pRead = nullptr;
  m_pLockedWrite = m_pLockedRead = nullptr;
  m_nMaxCount = 0;
  m_nReadCount = 0;
}

// Needs the mutex held and m_pWrite filled. With 4 nodes, three writes bring m_pWrite to node 3
// and the count to 3. A fourth steps onto node 0, where m_pRead stands, so m_pRead moves to node 1
// and the count stays 3. A dropped frame still returns 0.
int CRingBuffer::FinishWriteLocked(bool inPlace) {
  if (m_pWrite->next == m_pRead && m_nReadCount >= m_nMaxCount - 1 && m_pLockedRead &&
      m_pRead->data == m_pLockedRead) {
    // The oldest frame is being read in place: dropping it would hand its buffer to the next
    // write under the reader's feet, so the newest frame is the one skipped.
    orv::LogWarn(kLogOwner, "CRingBuffer: overflow while the oldest frame is being read, newest frame skipped ");
    // m_pWrite stays where it is, so the next write fills this same node again.
    m_pWrite->length = 0;
    return 0;
  }
  m_pWrite = m_pWrite->next;
  m_pWrite->length = 0;
  if (m_pWrite == m_pRead && m_nReadCount >= m_nMaxCount - 1) {
    if (!inPlace)
      orv::LogDebug(kLogOwner, "CRingBuffer::Write(): m_pWrite == m_pRead, m_nReadCount=%d, m_nMaxCount=%d \n",
                   m_nReadCount.load(), m_nMaxCount.load());
    m_nReadCount = m_nMaxCount - 1;
    m_pRead = m_pRead->next;
    orv::LogDebug(kLogOwner, inPlace ? "CRingBuffer: overflow buffer skip it " : "CRingBuffer: overflow buffer skip it 2 ");
    return 0;
  }
  ++m_nReadCount;
  // With a delay of 3 the first two frames cannot be read; the third clears the flag, and reads
  // may then drain the ring to empty.
  if (m_bBuffering && m_nReadCount >= m_nDelayCount) m_bBuffering = 0;
  return 0;
}

int CRingBuffer::Write(const char* data, int length, int flag, double timestamp) {
  // The node's capacity (length + spare, and the read side's length + pad) must stay an int.
  if (length < 0 || length > kMaxFrame || (length > 0 && !data)) return -1;
  Lock lock(&m_mutex);
  if (!m_pNodes) return -1;
  Node* n = m_pWrite;
  // The old bytes are not needed, so the buffer is freed and allocated anew. A 5000-byte frame
  // gets 7048 bytes, and later frames up to that size reuse them. Clearing data and capacity keeps
  // the node valid if the allocation fails.
  if (n->capacity < length) {
    std::free(n->data);
    n->data = nullptr;
    n->capacity = 0;
  }
  if (!n->data) {
    n->data = static_cast<char*>(std::malloc(static_cast<size_t>(length) + kWriteSpare));
    if (!n->data) {
      orv::LogError(kLogOwner, "CRingBuffer: write failed, no memory for %d bytes ", length);
      return -1;
    }
    n->capacity = length + kWriteSpare;
  }
  if (length > 0) std::memcpy(n->data, data, static_cast<size_t>(length));
  n->length = length;
  n->flag = flag;
  n->timestamp = timestamp;
  return FinishWriteLocked(false);
}

// Called with the ring's lock held: a check outside it could set the buffering state just after a
// write had filled the ring, and a writer waiting for room would then wait for ever.
bool CRingBuffer::TakeReadable() {
  if (m_bBuffering) return false;
  if (m_nReadCount < 1) {
    // An empty ring goes back to buffering, so a reader that has run dry waits for the full delay
    // again.
    m_bBuffering = 1;
    return false;
  }
  return true;
}

// A null buffer only asks for the oldest frame's length and leaves it queued. Otherwise size must
// cover the frame and the pad: a 100-byte frame read into 104 bytes is cut to 96.
int CRingBuffer::Read(char* buffer, int size, int* flag, double* timestamp) {
  if (!buffer) {
    Lock lock(&m_mutex);
    if (!m_pNodes || !TakeReadable()) return 0;
    orv::LogWarn(kLogOwner, "CRingBuffer: pBuffer == NULL ");
    return m_pRead->length;
  }
  struct Fixed {
    char* buffer;
    int size;
    static char* Reserve(void* ctx, int, int* size) {
      auto* f = static_cast<Fixed*>(ctx);
      *size = f->size;
      return f->buffer;
    }
  } fixed{buffer, size};
  return ReadWith(&Fixed::Reserve, &fixed, flag, timestamp);
}

int CRingBuffer::ReadInto(std::vector<char>& buffer, int* flag, double* timestamp) {
  auto grow = [](void* ctx, int need, int* size) -> char* {
    auto* v = static_cast<std::vector<char>*>(ctx);
    // The vector never shrinks, so the frame's length is the return value, not the vector's size.
    if (v->size() < static_cast<size_t>(need)) v->resize(static_cast<size_t>(need));
    *size = static_cast<int>(v->size() < INT32_MAX ? v->size() : INT32_MAX);
    return v->data();
  };
  return ReadWith(grow, &buffer, flag, timestamp);
}

int CRingBuffer::ReadWith(Reserve reserve, void* ctx, int* flag, double* timestamp) {
  Lock lock(&m_mutex);
  if (!m_pNodes || !TakeReadable()) return 0;
  Node* n = m_pRead;
  int len = n->length;
  int size = 0;
  char* buffer = reserve(ctx, len + kReadPad, &size);
  if (!buffer) size = 0;
  if (len + kReadPad > size) {
    orv::LogWarn(kLogOwner, "CRingBuffer: not enough memory need %d,but input only %d! \n", len + kReadPad, size);
    len = size - kReadPad;
    if (len < 0) len = 0;
  }
  if (len > 0) std::memcpy(buffer, n->data, static_cast<size_t>(len));
  if (buffer && size >= len + kReadPad) std::memset(buffer + len, 0, kReadPad);
  if (flag) *flag = n->flag;
  if (timestamp) *timestamp = n->timestamp;
  // The frame leaves the ring even if it was cut or no buffer was given, so a reader cannot get
  // stuck on a frame it has no room for.
  n->length = 0;
  m_pRead = n->next;
  --m_nReadCount;
  return len;
}

// Keeps the node buffers for reuse. Forgetting the locked pointers makes a pending unlock return
// -1, so a frame begun before the reset is not queued after it.
int CRingBuffer::ResetContent() {
  Lock lock(&m_mutex);
  m_nReadCount = 0;
  m_pWrite = m_pRead;
  m_pLockedWrite = m_pLockedRead = nullptr;
  return 0;
}

int CRingBuffer::GetReadCount() const { return m_nReadCount; }
int CRingBuffer::GetMaxCount() const { return m_nMaxCount; }
bool CRingBuffer::BufferIsFull() const { return m_nMaxCount - 1 <= m_nReadCount; }

// Held to the most frames the ring can hold, or buffering would never end. The result is the
// requested value: 50 on a 30-node ring stores 29 and returns 50.
int CRingBuffer::SetDelayCount(int n) {
  m_nDelayCount = n < m_nMaxCount ? n : m_nMaxCount - 1;
  return n;
}

int CRingBuffer::GetDelayCount() const { return m_nDelayCount; }

bool CRingBuffer::CanRead() const {
  if (!m_bBuffering) return m_nReadCount > 0;
  return m_nDelayCount > 0 && m_nReadCount >= m_nDelayCount;
}

void CRingBuffer::SetBufferName(const char* name) {
  if (!name || !*name) return;
  std::strncpy(m_szName, name, sizeof m_szName - 1);
  m_szName[sizeof m_szName - 1] = 0;
}

// Lends the write node's own buffer, to be filled without a copy; UnLockWriteBuffer queues it. The
// mutex is free in between and a Write would use the same node, so there must be only one writer.
char* CRingBuffer::LockWriteBuffer(int length) {
  if (length < 0 || length > kMaxFrame) return nullptr;
  Lock lock(&m_mutex);
  if (!m_pNodes) return nullptr;
  Node* n = m_pWrite;
  if (!(n->capacity >= length && n->data)) {
    std::free(n->data);
    n->capacity = 0;
    n->data = static_cast<char*>(std::malloc(static_cast<size_t>(length) + kLockSpare));
    if (!n->data) {
      m_pLockedWrite = nullptr;
      return nullptr;
    }
    n->capacity = length + kLockSpare;
  }
  m_pLockedWrite = n->data;
  return n->data;
}

int CRingBuffer::UnLockWriteBuffer(char* buffer, int length, int flag, double timestamp) {
  Lock lock(&m_mutex);
  if (!m_pNodes || !buffer || m_pWrite->data != buffer || m_pLockedWrite != buffer) return -1;
  if (length < 0 || length > m_pWrite->capacity) return -1;
  m_pWrite->length = length;
  m_pWrite->flag = flag;
  m_pWrite->timestamp = timestamp;
  m_pLockedWrite = nullptr;
  return FinishWriteLocked(true);
}

// Lends the oldest frame in place, without the zero pad that the copying reads add. It stays
// queued until UnLockReadBuffer, and meanwhile an overflow skips new frames instead of reusing its
// buffer.
char* CRingBuffer::LockReadBuffer(int* length, int* flag, double* timestamp) {
  if (length) *length = 0;
  Lock lock(&m_mutex);
  if (!m_pNodes || !TakeReadable()) return nullptr;
  if (length) *length = m_pRead->length;
  if (flag) *flag = m_pRead->flag;
  if (timestamp) *timestamp = m_pRead->timestamp;
  m_pLockedRead = m_pRead->data;
  return m_pLockedRead;
}

int CRingBuffer::UnLockReadBuffer(void* buffer) {
  Lock lock(&m_mutex);
  if (!buffer || buffer != m_pLockedRead || !m_pNodes || m_pRead->data != buffer) return -1;
  m_pRead->length = 0;
  m_pRead = m_pRead->next;
  --m_nReadCount;
  m_pLockedRead = nullptr;
  return 0;
}

int CRingBuffer::GetReadTimeStamp(double* timestamp) {
  const int need = m_nDelayCount > 1 ? m_nDelayCount.load() : 1;
  if (m_nReadCount < need) return 0;
  Lock lock(&m_mutex);
  // Tested again under the mutex, as a reader may have emptied the ring since the first test.
  if (!m_pNodes || m_nReadCount < 1) return 0;
  if (timestamp) *timestamp = m_pRead->timestamp;
  return 1;
}

int CRingBuffer::IsKeyFrame(int* flag) {
  if (m_nReadCount < m_nDelayCount || m_nReadCount < 1) return 0;
  Lock lock(&m_mutex);
  if (!m_pNodes || m_nReadCount < 1) return 0;
  if (flag) *flag = m_pRead->flag;
  return 1;
}

// Unlike GetReadTimeStamp, looks at the read node whatever the delay or the count; -1 means the
// ring has no nodes.
int CRingBuffer::GetFirstBufferTimeStamp(double* timestamp) {
  if (timestamp) *timestamp = 0;
  Lock lock(&m_mutex);
  if (!m_pNodes) return -1;
  if (timestamp) *timestamp = m_pRead->timestamp;
  return m_pRead->length;
}
