#include "wjSendBatch.h"

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

const uint32_t kMax = 16;
const uint32_t kRoom = 2048;  // a fragment with every header fits

struct Batch {
  uint32_t depth = 0;
  int fd = -1;
  uint32_t count = 0;
  std::unique_ptr<uint8_t[]> data;  // made when the thread first batches
  sockaddr_in to[kMax];
  iovec iov[kMax];
  mmsghdr msg[kMax];
};

thread_local Batch t_batch;

void Flush(Batch& b) {
  uint32_t off = 0;
  while (off < b.count) {
    int r = sendmmsg(b.fd, b.msg + off, b.count - off, MSG_NOSIGNAL);
    // A datagram the system refuses is lost, as a refused sendmsg would lose it.
    off += r > 0 ? static_cast<uint32_t>(r) : 1u;
  }
  b.count = 0;
  b.fd = -1;
}

}  // namespace

CWJSendBatch::CWJSendBatch() { ++t_batch.depth; }

void CWJSendBatch::Close() {
  if (!m_open) return;
  m_open = false;
  if (--t_batch.depth == 0) wjSendBatchFlush();
}

void wjSendBatchFlush() {
  if (t_batch.count) Flush(t_batch);
}

bool wjSendBatchAdd(int fd, const uint8_t* data, uint32_t length, const sockaddr_in& to) {
  Batch& b = t_batch;
  if (b.count && (b.fd != fd || b.count == kMax || length > kRoom)) Flush(b);
  if (!b.depth || length > kRoom) {
    if (b.count) Flush(b);
    return false;
  }
  if (!b.data) {
    b.data.reset(new (std::nothrow) uint8_t[kMax * kRoom]);
    if (!b.data) return false;
  }
  uint32_t k = b.count++;
  b.fd = fd;
  uint8_t* room = b.data.get() + k * kRoom;
  std::memcpy(room, data, length);
  b.to[k] = to;
  b.iov[k].iov_base = room;
  b.iov[k].iov_len = length;
  std::memset(&b.msg[k], 0, sizeof b.msg[k]);
  b.msg[k].msg_hdr.msg_name = &b.to[k];
  b.msg[k].msg_hdr.msg_namelen = sizeof b.to[k];
  b.msg[k].msg_hdr.msg_iov = &b.iov[k];
  b.msg[k].msg_hdr.msg_iovlen = 1;
  return true;
}
