// What an RTSP server sends a client session over its TCP connection, as the stream thread reads
// it: the replies to OPTIONS, DESCRIBE (with a Digest challenge and the SDP), SETUP of each track
// and PLAY, accumulated from whatever pieces arrive, then the interleaved RTP and RTCP ('$',
// channel, 16-bit length) and any server message between them, until the connection ends.
// The server answers each request with the next piece of the input (a piece that holds no whole
// reply is followed by the next at once); after its answer to PLAY it sends all the rest, then
// closes the connection (also when the pieces run out).
// Input: a mode byte (bit 0: the session has credentials), then pieces, each behind a 16-bit
// little-endian length.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Rtsp/mem.h"
#include "Funclib/Rtsp/rtspcmd.h"
#include "Funclib/Rtsp/sock.h"

namespace {

struct Shared {
  rtsp::stream_slot_* video = nullptr;
  rtsp::stream_slot_* audio = nullptr;
  int pipefd[2] = {-1, -1};
  Shared() {
    rtsp::meminit(16);
    video = rtsp::allocstream(rtsp::STREAM_SUB);
    audio = rtsp::allocstream(rtsp::STREAM_AUDIO);
    rtsp::sock_socketpair(pipefd);
    // A reply the server does not send ends with the connection, not a wait.
    rtsp::g_replywait_ms = 20;
  }
};

// Takes every frame record handed to the callback thread; each must lie in its slot.
void Drain(rtsp::rtsp_ctx_* ctx) {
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

// True when the client, reading `piece`, finds a whole reply in it (it passes over interleaved
// packets and server requests before it).
bool HoldsReply(const std::string& piece) {
  size_t off = 0;
  while (off < piece.size()) {
    const char* p = piece.data() + off;
    size_t n = piece.size() - off;
    if (p[0] == '$') {
      if (n < 4) return false;
      off += 4 + (static_cast<size_t>(static_cast<uint8_t>(p[2])) << 8 | static_cast<uint8_t>(p[3]));
      continue;
    }
    long m = rtsp::rtsp_message_length(p, n);
    if (m <= 0) return false;
    rtsp::rtsp_reply_ r;
    if (rtsp::rtsp_parse_reply(p, static_cast<size_t>(m), &r)) return true;
    off += static_cast<size_t>(m);
  }
  return false;
}

// The server's side of the connection.
void Serve(int fd, std::vector<std::string> pieces) {
  size_t next = 0;
  std::string in;
  char buf[4096];
  auto sendAll = [fd](const std::string& b) {
    for (size_t at = 0; at < b.size();) {
      ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  while (next < pieces.size()) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;  // the client closed
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    const bool play = in.compare(0, 5, "PLAY ") == 0;
    in.erase(0, end + 4);
    bool answered = false;
    while (!answered && next < pieces.size()) {
      answered = HoldsReply(pieces[next]);
      if (!sendAll(pieces[next++])) return;
    }
    if (play)
      while (next < pieces.size())
        if (!sendAll(pieces[next++])) break;
  }
  ::shutdown(fd, SHUT_WR);
  // What the client still sends (RTCP reports) is read until it closes.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtsp;
  static Shared* shared = new Shared();
  if (size < 1 || !shared->video || !shared->audio) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::unique_ptr<rtsp_ctx_> ctx(new rtsp_ctx_());
  std::strcpy(ctx->url, "rtsp://127.0.0.1:554/live/sub");
  std::strcpy(ctx->host, "127.0.0.1");
  ctx->port = 554;
  if (data[0] & 1) {
    std::strcpy(ctx->user, "admin");
    std::strcpy(ctx->password, "secret");
  }
  ctx->transport = 1;
  ctx->nodatatimeout_ms = 1u << 30;
  ctx->substream = 1;
  ctx->rtspfd = sv[0];
  for (int& fd : ctx->udpfd) fd = -1;
  ctx->pipefd[0] = shared->pipefd[0];
  ctx->pipefd[1] = shared->pipefd[1];
  ctx->vring.slot = shared->video;
  ctx->aring.slot = shared->audio;
  ctx->streamrun = 1;
  ctx->cbrun = 1;
  ring_begin(ctx->vring);
  ring_begin(ctx->aring);
  resetstreams(ctx.get());
  std::vector<std::string> pieces;
  for (size_t at = 1; at + 2 <= size;) {
    size_t n = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) n = size - at;
    pieces.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  std::thread server(Serve, sv[1], std::move(pieces));
  if (rtspcmds(ctx.get()) > 0 && ctx->rtspfd >= 0) {
    uint32_t lastdata = 0;
    playtcp(ctx.get(), &lastdata);
  }
  closeallsocks(ctx.get());
  server.join();
  ::close(sv[1]);
  Drain(ctx.get());
  return 0;
}
