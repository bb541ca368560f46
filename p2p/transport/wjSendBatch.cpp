#include "p2p/transport/wjSendBatch.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

namespace {

const uint32_t kMax = 16;
const uint32_t kRoom = 16384;  // bytes of datagrams one batch holds

// Made on a thread's first batched datagram: threads that never batch pay
// nothing, and one that batches a datagram at a time touches a page or two.
struct Batch {
  int fd = -1;
  uint32_t count = 0;
  uint32_t used = 0;
  mmsghdr msg[kMax];
  iovec iov[kMax];
  sockaddr_in to[kMax];
  uint8_t data[kRoom];
};

struct Local {
  uint32_t depth = 0;
  Batch* batch = nullptr;
  ~Local() { delete batch; }
};

thread_local Local t_local;

void Flush(Batch& b) {
  uint32_t off = 0;
  while (off < b.count) {
    int r = sendmmsg(b.fd, b.msg + off, b.count - off, MSG_NOSIGNAL);
    // A datagram the system refuses is lost, as a refused sendmsg would lose it.
    off += r > 0 ? static_cast<uint32_t>(r) : 1u;
  }
  b.count = 0;
  b.used = 0;
  b.fd = -1;
}

}  // namespace

CWJSendBatch::CWJSendBatch() { ++t_local.depth; }

void CWJSendBatch::Close() {
  if (!m_open) return;
  m_open = false;
  if (--t_local.depth == 0) wjSendBatchFlush();
}

void wjSendBatchFlush() {
  if (t_local.batch && t_local.batch->count) Flush(*t_local.batch);
}

bool wjSendBatchAdd(int fd, const uint8_t* data, uint32_t length, const sockaddr_in& to) {
  Local& l = t_local;
  Batch* b = l.batch;
  if (b && b->count && (b->fd != fd || b->count == kMax || length > kRoom - b->used)) Flush(*b);
  // Outside a scope nothing is batched; one too large has just sent what was.
  if (!l.depth || length > kRoom) return false;
  if (!b) {
    b = l.batch = new (std::nothrow) Batch;
    if (!b) return false;
  }
  uint32_t k = b->count++;
  b->fd = fd;
  uint8_t* room = b->data + b->used;
  b->used += length;
  std::memcpy(room, data, length);
  b->to[k] = to;
  b->iov[k].iov_base = room;
  b->iov[k].iov_len = length;
  std::memset(&b->msg[k], 0, sizeof b->msg[k]);
  b->msg[k].msg_hdr.msg_name = &b->to[k];
  b->msg[k].msg_hdr.msg_namelen = sizeof b->to[k];
  b->msg[k].msg_hdr.msg_iov = &b->iov[k];
  b->msg[k].msg_hdr.msg_iovlen = 1;
  return true;
}
