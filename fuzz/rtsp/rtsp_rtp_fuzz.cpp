// RTP and RTCP packets from outside bytes: directly through the depacketiser, the frame ring and
// the receive statistics with their receiver report, then through a session's packet handlers.
// Input: packets, each a 1-byte channel (0..3) and a 2-byte length before it.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Funclib/Rtsp/framering.h"
#include "Funclib/Rtsp/mem.h"
#include "Funclib/Rtsp/rtpunpack.h"
#include "Funclib/Rtsp/rtspcmd.h"
#include "Funclib/Rtsp/sock.h"

namespace {

rtsp::rtsp_ctx_* MakeCtx() {
  using namespace rtsp;
  meminit(16);
  auto* ctx = new rtsp_ctx_;
  std::strcpy(ctx->host, "fuzz");
  std::strcpy(ctx->url, "rtsp://fuzz/x");
  ctx->transport = 1;
  ctx->rtspfd = -1;
  for (int& fd : ctx->udpfd) fd = -1;
  ctx->substream = 1;
  ctx->h264 = true;
  ctx->firstvideo = true;
  std::memset(ctx->rtpinfo, 0, sizeof ctx->rtpinfo);
  std::memset(ctx->media, 0, sizeof ctx->media);
  ctx->rtpinfo[0].reportinterval = 1u << 30;
  ctx->rtpinfo[0].lastreport = 1ll << 40;
  ctx->vring.slot = allocstream(STREAM_SUB);
  ctx->aring.slot = allocstream(STREAM_AUDIO);
  sock_socketpair(ctx->pipefd);
  resetstreams(ctx);
  return ctx;
}

void Drain(rtsp::rtsp_ctx_* ctx, bool deliver) {
  uint8_t* rec;
  while (::recv(ctx->pipefd[1], &rec, sizeof rec, MSG_DONTWAIT) == sizeof rec) {
    uint32_t head;
    std::memcpy(&head, rec, 4);
    auto& ring = (head & 3) == 0 ? ctx->vring : ctx->aring;
    uint32_t len = head >> 8;
    if (rec < ring.slot->buf || rec + 8 + len > ring.slot->buf + ring.slot->size) __builtin_trap();
    if ((head & 3) == 0) (void)rtsp::h264_isIFrame(rec + 8, len);
    if (deliver) ring.delivered.fetch_add(1);
  }
}

// The frame ring on its own slot, with a consumer that checks every record it is handed and
// counts it delivered when the input says so.
struct PureRing {
  rtsp::slot_ring_ ring;
  uint64_t held = 0;
  rtsp::rtp_info_ info{};
  static bool Hand(void* user, uint8_t* rec) {
    auto* self = static_cast<PureRing*>(user);
    rtsp::stream_slot_* slot = self->ring.slot;
    uint32_t head;
    std::memcpy(&head, rec, 4);
    uint32_t len = head >> 8;
    if (rec < slot->buf || rec + 8 + len > slot->buf + slot->size) __builtin_trap();
    ++self->held;
    return true;
  }
  void Reset() {
    ring.delivered.store(ring.sent);
    held = 0;
    ring.slot->wpos = 0;
    rtsp::ring_begin(ring);
    std::memset(&info, 0, sizeof info);
  }
  void Packet(const rtsp::rtp_header_& p, uint32_t now, bool deliver) {
    rtsp::updateinfo_rtp(&info, p.seq, p.ts, now, 90000);
    uint8_t rr[60];
    rtsp::rtcp_build_rr(&info, 1, p.ssrc, now, rr);
    int yielded = 0;
    if (!rtsp::ring_put(ring, [&](rtsp::rtp_sink_* sk) { return rtsp::unpackrtph264(p, sk); }, &yielded))
      ring.slot->wpos = ring.slot->rstart + 8;
    if (p.marker && ring.slot->wpos > ring.slot->rstart + 8) {
      bool key = rtsp::h264_isIFrame(ring.slot->buf + ring.slot->rstart + 8, ring.slot->wpos - ring.slot->rstart - 8);
      (void)rtsp::ring_finish(ring, rtsp::frame_handoff_{Hand, this}, 0, p.ts, key);
    }
    if (deliver) ring.delivered.store(ring.sent);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rtsp;
  static rtsp_ctx_* ctx = MakeCtx();
  static PureRing* pure = [] {
    auto* r = new PureRing;
    r->ring.slot = rtsp::allocstream(rtsp::STREAM_SUB);
    return r;
  }();
  pure->Reset();
  // Fresh state for every input; records still in flight are taken as delivered.
  Drain(ctx, true);
  ctx->vring.delivered.store(ctx->vring.sent);
  ctx->aring.delivered.store(ctx->aring.sent);
  ctx->firstvideo = true;
  std::memset(ctx->rtpinfo, 0, sizeof ctx->rtpinfo);
  ctx->rtpinfo[0].reportinterval = 1u << 30;
  ctx->rtpinfo[0].lastreport = 1ll << 40;
  resetstreams(ctx);
  size_t i = 0;
  int k = 0;
  while (i + 3 <= size) {
    int ch = data[i] & 3;
    bool keep = data[i] & 4;  // leave the records undelivered for a while
    size_t len = (static_cast<size_t>(data[i + 1]) << 8) | data[i + 2];
    i += 3;
    if (len > size - i) len = size - i;
    std::vector<uint8_t> pkt(data + i, data + i + len);
    i += len;
    // Standalone pass of the depacketiser into a small sink.
    rtp_header_ p;
    if (rtp_parse(pkt.data(), static_cast<int>(pkt.size()), &p)) {
      if (p.payloadlen < 0 || p.payload + p.payloadlen > pkt.data() + pkt.size()) __builtin_trap();
      uint8_t out[512];
      rtp_sink_ s = {out, sizeof out, 0, false, 0, RTP_NO_ISSUE, 0, 0};
      unpackrtph264(p, &s);
      if (s.len > sizeof out) __builtin_trap();
      if (ch == 0) pure->Packet(p, static_cast<uint32_t>(k * 40), !keep);
    }
    switch (ch) {
      case 0: deal_video_rtp(ctx, pkt.data(), static_cast<int>(pkt.size()), static_cast<uint32_t>(k * 40)); break;
      case 1: deal_rtcp(ctx, 0, pkt.data(), static_cast<int>(pkt.size()), static_cast<uint32_t>(k * 40)); break;
      case 2: deal_audio_rtp(ctx, pkt.data(), static_cast<int>(pkt.size()), static_cast<uint32_t>(k * 40)); break;
      default: deal_rtcp(ctx, 1, pkt.data(), static_cast<int>(pkt.size()), static_cast<uint32_t>(k * 40)); break;
    }
    Drain(ctx, !keep);
    ++k;
  }
  return 0;
}
