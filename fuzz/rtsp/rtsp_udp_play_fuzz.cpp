// Datagrams on a session's four UDP sockets as its play loop receives them: each from the
// server's port for that socket or from a stranger, then handed on by the loop itself.
// Input: datagrams, each a 1-byte head (channel in bits 0..1, bit 2: from a stranger) and a
// 2-byte length before it. The RTSP connection reads as closed, so each pass of the loop takes
// one datagram per ready socket and returns; the harness runs it until the sockets are empty.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "Funclib/Rtsp/mem.h"
#include "Funclib/Rtsp/rtspcmd.h"
#include "Funclib/Rtsp/sock.h"
#include "Funclib/Rtsp/timestamp.h"

namespace {

int BoundUdp(sockaddr_in* at) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) __builtin_trap();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (at) *at = a;
  return fd;
}

struct Rig {
  rtsp::rtsp_ctx_* ctx = nullptr;
  int server[4];      // the server's sockets, one per channel
  int stranger;       // anyone else on the host
  sockaddr_in to[4];  // where the session's sockets listen
  int peer;           // the far end of the RTSP connection (shut)

  Rig() {
    using namespace rtsp;
    meminit(16);
    ctx = new rtsp_ctx_();  // zeroed: no callbacks
    std::strcpy(ctx->host, "fuzz");
    std::strcpy(ctx->url, "rtsp://fuzz/x");
    ctx->transport = 0;
    ctx->substream = 1;
    ctx->h264 = true;
    ctx->firstvideo = true;
    ctx->nodatatimeout_ms = 1u << 30;
    std::memset(ctx->rtpinfo, 0, sizeof ctx->rtpinfo);
    std::memset(ctx->media, 0, sizeof ctx->media);
    std::strcpy(ctx->media[1].name, "audio");
    ctx->vring.slot = allocstream(STREAM_SUB);
    ctx->aring.slot = allocstream(STREAM_AUDIO);
    sock_socketpair(ctx->pipefd);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
    ctx->rtspfd = pair[0];
    peer = pair[1];
    ::shutdown(peer, SHUT_WR);
    for (int i = 0; i < 4; ++i) {
      ctx->udpfd[i] = BoundUdp(&to[i]);
      sockaddr_in from;
      server[i] = BoundUdp(&from);
      ctx->serverport[i] = ntohs(from.sin_port);
      ctx->clientport[i] = ntohs(to[i].sin_port);
      ctx->serveraddr = from;
    }
    stranger = BoundUdp(nullptr);
    ctx->streamrun.store(1);
    resetstreams(ctx);
  }

  // Records the loop handed on are taken by a consumer that checks each lies in its slot.
  void Drain() {
    uint8_t* rec;
    while (::recv(ctx->pipefd[1], &rec, sizeof rec, MSG_DONTWAIT) == sizeof rec) {
      uint32_t head;
      std::memcpy(&head, rec, 4);
      auto& ring = (head & 3) == 0 ? ctx->vring : ctx->aring;
      uint32_t len = head >> 8;
      if (rec < ring.slot->buf || rec + 8 + len > ring.slot->buf + ring.slot->size) __builtin_trap();
      ring.delivered.fetch_add(1);
    }
  }

  bool AnyWaiting() {
    pollfd fds[4];
    for (int i = 0; i < 4; ++i) fds[i] = {ctx->udpfd[i], POLLIN, 0};
    return ::poll(fds, 4, 0) > 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtsp;
  if (size > 16384) return 0;
  static Rig* rig = new Rig;
  rtsp_ctx_* ctx = rig->ctx;
  // Fresh state for every input; records still in flight are taken as delivered.
  rig->Drain();
  ctx->vring.delivered.store(ctx->vring.sent);
  ctx->aring.delivered.store(ctx->aring.sent);
  ctx->firstvideo = true;
  std::memset(ctx->rtpinfo, 0, sizeof ctx->rtpinfo);
  ctx->rtpinfo[0].reportinterval = 1u << 30;
  ctx->rtpinfo[0].lastreport = 1ll << 40;
  ctx->rtpinfo[1].reportinterval = 1u << 30;
  ctx->rtpinfo[1].lastreport = 1ll << 40;
  resetstreams(ctx);
  size_t i = 0, sent = 0;
  while (i + 3 <= size && sent < 64) {
    int ch = data[i] & 3;
    bool foreign = data[i] & 4;
    size_t len = (static_cast<size_t>(data[i + 1]) << 8) | data[i + 2];
    i += 3;
    if (len > size - i) len = size - i;
    ::sendto(foreign ? rig->stranger : rig->server[ch], data + i, len, 0,
             reinterpret_cast<const sockaddr*>(&rig->to[ch]), sizeof rig->to[ch]);
    i += len;
    ++sent;
  }
  // The loop's own receive buffer, of the size the session gives it.
  static uint8_t buf[65536];
  uint32_t lastdata = nowtotimestamp();
  for (size_t pass = 0; pass <= sent && rig->AnyWaiting(); ++pass) {
    lastdata = nowtotimestamp();
    (void)playudp(ctx, &lastdata, buf, static_cast<int>(sizeof buf));
    rig->Drain();
  }
  return 0;
}
