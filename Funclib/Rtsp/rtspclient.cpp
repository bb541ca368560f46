// RTSP client sessions: realplay/stopplay, the stream thread (connection, request sequence,
// interleaved or UDP reception, reconnection), the callback thread, and the RTP/RTCP handling.
#include "Funclib/Rtsp/rtspclient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Funclib/Rtsp/err.h"
#include "platform/Log.h"
#include "Funclib/Rtsp/mem.h"
#include "Funclib/Rtsp/rtspcmd.h"  // private: the session context
#include "Funclib/Rtsp/sock.h"
#include "Funclib/Rtsp/timestamp.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Rtsp;
}  // namespace

using namespace rtsp;

namespace rtsp {

// ---------------------------------------------------------------------------------------------
// Statistics and RTCP.

namespace {

// Sends one RTCP packet on the track's odd channel: 1 for video, 3 for audio. Over TCP it gets the
// four-byte interleaved head and shares the RTSP connection; over UDP it goes to the server port
// of the same index. The 80-byte buffer limits len to 76.
int rtcp_send(rtsp_ctx_* ctx, int track, const uint8_t* pkt, int len) {
  if (ctx->transport == 1) {
    if (ctx->rtspfd < 0) return -1;
    uint8_t buf[80];
    buf[0] = '$';
    buf[1] = static_cast<uint8_t>(2 * track + 1);
    buf[2] = static_cast<uint8_t>(len >> 8);
    buf[3] = static_cast<uint8_t>(len);
    std::memcpy(buf + 4, pkt, static_cast<size_t>(len));
    return socksend(ctx->rtspfd, buf, len + 4);
  }
  int fd = ctx->udpfd[2 * track + 1];
  if (fd < 0) return -1;
  struct sockaddr_in to = ctx->serveraddr;
  to.sin_port = htons(ctx->serverport[2 * track + 1]);
  return static_cast<int>(::sendto(fd, pkt, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                                   reinterpret_cast<struct sockaddr*>(&to), sizeof to));
}

}  // namespace

int rtcp_rr(rtsp_ctx_* ctx, int track, uint32_t sourcessrc) {
  uint8_t pkt[60];
  rtcp_build_rr(&ctx->rtpinfo[track], ctx->ssrc[track], sourcessrc, nowtotimestamp(), pkt);
  return rtcp_send(ctx, track, pkt, 60);
}

// A length field of 1 means two 32-bit words, the 8 bytes sent here.
int rtcp_goodbye(rtsp_ctx_* ctx, int track) {
  uint8_t pkt[8] = {0x81, 203, 0, 1, 0, 0, 0, 0};
  std::memcpy(pkt + 4, &ctx->ssrc[track], 4);
  return rtcp_send(ctx, track, pkt, 8);
}

void deal_rtcp(rtsp_ctx_* ctx, int track, const uint8_t* pkt, int len, uint32_t now) {
  // A compound packet: find the sender report in it.
  int i = 0;
  while (i + 4 <= len) {
    int words = (pkt[i + 2] << 8) | pkt[i + 3];
    // The length field counts words less one, so plen is at least 4 and the walk always advances.
    int plen = 4 * (words + 1);
    if ((pkt[i] >> 6) != 2 || i + plen > len) return;
    if (pkt[i + 1] == 200 && plen >= 28) {
      rtp_info_& info = ctx->rtpinfo[track];
      // Bytes 10 to 13 are the middle 32 bits of the sender's 64-bit NTP time, the form in which a
      // receiver report returns it.
      info.lsr = (static_cast<uint32_t>(pkt[i + 10]) << 24) | (static_cast<uint32_t>(pkt[i + 11]) << 16) |
                 (static_cast<uint32_t>(pkt[i + 12]) << 8) | pkt[i + 13];
      // 0 means "no sender report yet" to rtcp_build_rr, so an arrival at time 0 is stored as 1.
      info.srarrival = now ? now : 1;
      uint32_t src;
      std::memcpy(&src, pkt + i + 4, 4);
      // The sender report is answered at once, besides the timed reports of deal_video_rtp. src
      // stays in network order, as rtcp_build_rr copies it unchanged.
      rtcp_rr(ctx, track, src);
      if (track == 1) {
        ctx->rtpinfo[0].lastreport = getbigts();
        ctx->rtpinfo[0].reportinterval = 6000 + simplerand(5000);
      }
      return;
    }
    i += plen;
  }
}

// ---------------------------------------------------------------------------------------------
// Frame records in the slots.


namespace {

// Hands a finished record's address to the callback thread through the session's pipe.
bool handtopipe(void* user, uint8_t* rec) {
  rtsp_ctx_* ctx = static_cast<rtsp_ctx_*>(user);
  // Only the pointer travels; the frame stays in its slot. The send does not block, so a slow
  // consumer costs a frame and does not stall reception.
  return ::send(ctx->pipefd[0], &rec, sizeof rec, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof rec);
}

// Finishes the record under construction and hands it on; a dropped frame is logged.
void finishframe(rtsp_ctx_* ctx, slot_ring_& r, int type, uint32_t ts, bool key) {
  switch (ring_finish(r, frame_handoff_{handtopipe, ctx}, type, ts, key)) {
    case RING_BEHIND: loge("[%s][%d]callback thread behind, frame dropped\n", ctx->host, ctx->substream); break;
    case RING_HANDOFF_FULL: loge("[%s][%d]callback pipe full, frame dropped\n", ctx->host, ctx->substream); break;
    case RING_HANDED: break;
  }
}

// The depacketiser, with the line of what it could not take from the packet.
int unpackrtph264logged(const rtp_header_& p, rtp_sink_* sink) {
  // unpackrtph264 sets issue only when something is wrong, so it is cleared first to keep an
  // earlier packet's issue from being logged again.
  sink->issue = RTP_NO_ISSUE;
  int y = unpackrtph264(p, sink);
  if (const char* text = rtp_issue_text(sink->issue)) loge(text, sink->issuea, sink->issueb);
  return y;
}

}  // namespace

// Packets at most this far behind the expected one are late or duplicated; further behind, the
// sender's numbering jumped.
constexpr uint16_t kMaxMisorder = 100;

// Adds one packet to the video record under construction and hands the record on at the marker
// bit. The checks run in a fixed order: late packets leave first, then an unfinished older frame
// is cleared, then a gap condemns the current one. While dropping is set, packets only move the
// sequence and time state forward, until a marker or a new timestamp ends the frame.
void deal_video_rtp(rtsp_ctx_* ctx, uint8_t* pkt, int len, uint32_t now) {
  rtp_header_ p;
  if (!rtp_parse(pkt, len, &p)) {
    loge("deal_video_rtp, bad rtp packet len:%d\n", len);
    return;
  }
  rtp_info_& info = ctx->rtpinfo[0];
  // Statistics come before the checks on order, so late and duplicated packets count as received.
  updateinfo_rtp(&info, p.seq, p.ts, now, 90000);
  int64_t big = getbigts();
  if (big - info.lastreport > static_cast<int64_t>(info.reportinterval)) {
    info.lastreport = big;
    // The next interval is drawn from 6000 to 10999, so the reports are not evenly spaced.
    info.reportinterval = 6000 + simplerand(5000);
    rtcp_rr(ctx, 0, p.ssrc);
  }
  slot_ring_& r = ctx->vring;
  stream_slot_* s = r.slot;
  bool gap = !ctx->firstvideo && p.seq != ctx->vnextseq;
  // A 16-bit difference in the upper half means behind. With 10 expected, packet 8 gives 65534 and
  // is 2 behind, so it is ignored. With 40000 expected, packet 20000 is 20000 behind, which
  // exceeds kMaxMisorder and counts as a jump.
  if (!ctx->firstvideo && static_cast<uint16_t>(p.seq - ctx->vnextseq) >= 0x8000) {
    // An old or duplicated packet (arriving after its successors): its frame has moved on.
    if (static_cast<uint16_t>(ctx->vnextseq - p.seq) <= kMaxMisorder) return;
    // Far behind: the sender's numbers jumped (a restart). Taking every packet as late until the
    // numbers caught up would drop up to half their range: start afresh from this packet.
    loge("[%s][%d]video sequence jumped (%u, expected %u), resynchronised\n", ctx->host, ctx->substream, p.seq,
         ctx->vnextseq);
    s->wpos = s->rstart + 8;
    r.dropping = false;
    // The jump has been dealt with here; left set, gap would drop the frame that this packet
    // begins.
    gap = false;
  }
  ctx->vnextseq = static_cast<uint16_t>(p.seq + 1);
  // A new timestamp without a marker before it means the previous frame never got its end. Its
  // bytes are discarded so that they do not run into the new frame.
  if (!ctx->firstvideo && p.ts != info.prevts && !info.prevmarker) {
    if (s->wpos > s->rstart + 8 && !r.dropping)
      loge("[%s][%d]recv video bad frame!llast:%u, now:%u\n", ctx->host, ctx->substream, info.prevts, p.ts);
    s->wpos = s->rstart + 8;
    r.dropping = false;
  }
  if (gap && !r.dropping) {
    // A packet of this frame (or its start) was lost: the frame cannot be rebuilt.
    loge("[%s][%d]video packet lost (seq %u), frame dropped\n", ctx->host, ctx->substream, p.seq);
    // This also hits a frame whose predecessor lost its last packet: the missing packet could have
    // been the start of this one. If 15 is lost between 14 and 16, the frame that 16 belongs to is
    // dropped up to its marker.
    r.dropping = true;
    s->wpos = s->rstart + 8;
  }
  ctx->firstvideo = false;
  // An empty record and a fragment type (28 or 29) without the start bit 0x80 in the second byte
  // mark the case. It is tested after the gap check, which empties the record as well but has
  // already set dropping.
  if (!r.dropping && ctx->h264 && s->wpos == s->rstart + 8 && p.payloadlen >= 2 &&
      ((p.payload[0] & 0x1f) == 28 || (p.payload[0] & 0x1f) == 29) && !(p.payload[1] & 0x80)) {
    // A fragment continuing a unit whose start never came (the stream was joined mid-frame):
    // the rest of this frame has no start code and no NAL header.
    loge("[%s][%d]video fragment without its start, frame dropped\n", ctx->host, ctx->substream);
    r.dropping = true;
  }
  if (!r.dropping) {
    int yielded = 0;
    bool ok;
    if (ctx->h264)
      ok = ring_put(r, [&](rtp_sink_* sk) { return unpackrtph264logged(p, sk); }, &yielded);
    else
      ok = ring_put(r, [&](rtp_sink_* sk) { return unpackrtpnull(pkt, len, sk); }, &yielded);
    if (!ok) {
      // ring_put gives no reason, so it is read from the counters: with records still undelivered
      // the ring was full, otherwise the frame alone exceeds the slot.
      if (r.delivered.load() != r.sent)
        loge("[%s][%d]video frame dropped: its slot is full of undelivered frames\n", ctx->host, ctx->substream);
      else
        loge("[%s][%d]video frame too big for its slot (%u bytes), dropped\n", ctx->host, ctx->substream,
             s->wpos - s->rstart);
      r.dropping = true;
      s->wpos = s->rstart + 8;
    }
  }
  // The marker ends the frame whether it is kept or not. A dropped or empty one is cleared here,
  // so the next frame starts with dropping off.
  if (p.marker) {
    if (!r.dropping && s->wpos > s->rstart + 8) {
      // The key test looks at the finished frame behind the 8-byte record head. The callback
      // thread relies on the resulting flag to find the first frame it may deliver.
      bool key = ctx->h264 ? h264_isIFrame(s->buf + s->rstart + 8, s->wpos - s->rstart - 8)
                           : mpeg4_isIFrame(s->buf + s->rstart + 8, s->wpos - s->rstart - 8);
      finishframe(ctx, r, 0, p.ts, key);
    } else {
      s->wpos = s->rstart + 8;
      r.dropping = false;
    }
    info.prevmarker = 1;
  } else {
    info.prevmarker = 0;
  }
  info.prevts = p.ts;
}

// Makes each packet a frame of its own: nothing is joined across packets, so there is no check for
// gaps or order. The packet is handed on as type 1, which sends it to aring when the callback
// thread counts it.
void deal_audio_rtp(rtsp_ctx_* ctx, uint8_t* pkt, int len, uint32_t now) {
  rtp_header_ p;
  if (!rtp_parse(pkt, len, &p)) {
    loge("deal_audio_rtp, bad rtp packet len:%d\n", len);
    return;
  }
  rtp_info_& info = ctx->rtpinfo[1];
  updateinfo_rtp(&info, p.seq, p.ts, now, static_cast<uint32_t>(ctx->media[1].clockrate > 0 ? ctx->media[1].clockrate : 8000));
  // An empty packet counts in the statistics but yields no frame.
  if (p.payloadlen <= 0) return;
  slot_ring_& r = ctx->aring;
  // Audio records are not continued, so whatever an earlier packet left behind the head is
  // discarded.
  r.slot->wpos = r.slot->rstart + 8;
  int yielded = 0;
  bool ok = ring_put(r, [&](rtp_sink_* sk) {
    return rtp_sink_put(sk, p.payload, static_cast<size_t>(p.payloadlen)) ? 1 : 0;
  }, &yielded);
  if (!ok) {
    loge("[%s][%d]audio packet dropped (%d bytes)\n", ctx->host, ctx->substream, p.payloadlen);
    r.slot->wpos = r.slot->rstart + 8;
    return;
  }
  finishframe(ctx, r, 1, p.ts, false);
}

// Starts the statistics of both tracks afresh, with new SSRCs and report timers. firstvideo makes
// deal_video_rtp accept the next packet's number without comparing it with vnextseq.
int initrtpinfo(rtsp_ctx_* ctx) {
  std::memset(ctx->rtpinfo, 0, sizeof ctx->rtpinfo);
  for (int t = 0; t < 2; ++t) {
    ctx->rtpinfo[t].lastreport = getbigts();
    ctx->rtpinfo[t].reportinterval = 6000 + simplerand(5000);
  }
  ctx->ssrc[0] = random32(0);
  ctx->ssrc[1] = random32(1);
  ctx->firstvideo = true;
  return 1;
}

// h264 selects the depacketiser and the key-frame test in deal_video_rtp. A codec that contains
// neither name is refused with -1.
int setcodec(rtsp_ctx_* ctx) {
  const char* codec = ctx->media[0].codec;
  ctx->h264 = strncasecmp(codec, "H264", 4) == 0;
  if (strcasestr(codec, "H264")) {
    ctx->mpeg4 = false;
  } else if (strcasestr(codec, "mpeg4")) {
    ctx->mpeg4 = true;
  } else {
    loge("unsupport video codec:%s\n", codec);
    return -1;
  }
  return 1;
}

// Each descriptor is set to -1 after closing. Both the stream thread and finishstop come through
// here, and a second pass must not close a number that the process has since reused.
void closeallsocks(rtsp_ctx_* ctx) {
  sockclose(ctx->rtspfd);
  ctx->rtspfd = -1;
  for (int& fd : ctx->udpfd) {
    sockclose(fd);
    fd = -1;
  }
}

void resetstreams(rtsp_ctx_* ctx) {
  // The frames under construction are lost; records the callback thread still holds stay.
  for (slot_ring_* r : {&ctx->vring, &ctx->aring}) {
    if (!r->slot) continue;
    // The record keeps its place and just loses its bytes. sent, delivered and starts are left
    // alone, because the callback thread may still be counting off records from before the
    // reconnection.
    r->slot->wpos = r->slot->rstart + 8;
    r->dropping = false;
  }
}

}  // namespace rtsp

// ---------------------------------------------------------------------------------------------
// Sessions.

namespace {

// Runs the event callback under streamcbmu. quiet is read inside the lock, so once stopplay has
// set quiet and then taken and released the lock, no event callback is running and none will
// start.
void event(rtsp_ctx_* ctx, unsigned code) {
  std::lock_guard<std::mutex> lock(ctx->streamcbmu);
  if (ctx->eventcb && !ctx->quiet.load())
    ctx->eventcb(static_cast<unsigned>(reinterpret_cast<uintptr_t>(ctx)), code, nullptr, 0, ctx->user_data);
}

// Waits the reconnect delay in 10 ms steps; false when the run flag was cleared. A delay of 0
// still pauses 100 ms, so a refused or failing server is not retried in a busy loop.
bool waitdelay(rtsp_ctx_* ctx) {
  uint32_t steps = ctx->reconnectdelay_ms / 10;
  if (steps < 10) steps = 10;
  for (uint32_t i = 0; i < steps; ++i) {
    if (!ctx->streamrun.load()) return false;
    usleep(10000);
  }
  return ctx->streamrun.load() != 0;
}

// Even channels carry RTP and odd ones RTCP, video before audio. The numbering serves both the
// interleaved channel byte and the index of a UDP socket.
void dispatch(rtsp_ctx_* ctx, int ch, uint8_t* data, int len, uint32_t now) {
  switch (ch) {
    case 0: deal_video_rtp(ctx, data, len, now); break;
    case 1: deal_rtcp(ctx, 0, data, len, now); break;
    case 2: deal_audio_rtp(ctx, data, len, now); break;
    case 3: deal_rtcp(ctx, 1, data, len, now); break;
    default: loge("deal_udp_data:unkown data type\n"); break;
  }
}

const char* tname(rtsp_ctx_* ctx) { return ctx->transport == 1 ? "tcpstreams" : "udpstreams"; }
int hid(rtsp_ctx_* ctx) { return static_cast<int>(reinterpret_cast<uintptr_t>(ctx)); }

}  // namespace

namespace rtsp {

// Reads the interleaved connection until it ends or the run flag falls. The result steers
// streamthread: LOSS_DELAY reconnects after the delay, LOSS_NOW at once, and LOSS_STOP ends the
// loop. The buffer holds the largest interleaved frame, 4 + 65535 bytes, with room to spare.
loss_ playtcp(rtsp_ctx_* ctx, uint32_t* lastdata) {
  std::vector<uint8_t> rx(70000 + 8192);
  size_t have = 0;
  // Bytes left in pending are parsed before the socket is read; losing them would put the parser
  // out of step with the frame boundaries.
  if (!ctx->pending.empty()) {
    size_t n = ctx->pending.size() < rx.size() ? ctx->pending.size() : rx.size();
    std::memcpy(rx.data(), ctx->pending.data(), n);
    have = n;
    ctx->pending.clear();
  }
  while (ctx->streamrun.load()) {
    if (ctx->rtspfd < 0) {
      loge("bug!!!!fd:%d\n", ctx->rtspfd);
      return LOSS_DELAY;
    }
    size_t off = 0;
    // Takes as many whole units from the buffer as it holds. An incomplete one breaks out, is
    // moved to the front below and is completed by the next read.
    while (have - off >= 1) {
      uint8_t* p = rx.data() + off;
      size_t n = have - off;
      if (p[0] == '$') {
        if (n < 4) break;
        size_t flen = (static_cast<size_t>(p[2]) << 8) | p[3];
        if (n < 4 + flen) break;
        uint32_t now = nowtotimestamp();
        *lastdata = now;
        // A frame of four bytes or fewer is discarded, but it has already reset the silence timer.
        if (flen <= 4) loge("deal_interleave_data: to short data, discard it\n");
        else dispatch(ctx, p[1], p + 4, static_cast<int>(flen), now);
        off += 4 + flen;
        continue;
      }
      if (std::isupper(p[0])) {
        // An RTSP message of the server (a late reply, or a request): passed over whole.
        long m = rtsp_message_length(reinterpret_cast<const char*>(p), n);
        // The return value is read in three ways: 0 waits for more bytes, a positive length skips
        // the message, and a negative one falls through to the error, since the stream position is
        // lost.
        if (m == 0) break;
        if (m > 0) {
          off += static_cast<size_t>(m);
          continue;
        }
      }
      loge("invalid data:magic(%d), chan(%d)\n", p[0], n > 1 ? p[1] : -1);
      loge("[%s][%d]reset by remote:%s \n", tname(ctx), hid(ctx), ctx->url);
      return LOSS_DELAY;
    }
    if (off > 0) {
      std::memmove(rx.data(), rx.data() + off, have - off);
      have -= off;
    }
    // The buffer is full and still holds no complete unit. An interleaved frame always fits, so
    // this is an RTSP message that does not end.
    if (have == rx.size()) {
      loge("invalid data:magic(%d), chan(%d)\n", rx[0], rx[1]);
      return LOSS_DELAY;
    }
    int r = sockrecv(ctx->rtspfd, rx.data() + have, static_cast<int>(rx.size() - have), 300);
    if (r == -2) {
      // The silence is measured against interleaved frames alone: RTSP messages do not renew
      // lastdata. It is tested when a read brings nothing.
      if (nowtotimestamp() - *lastdata > ctx->nodatatimeout_ms) {
        event(ctx, RTSP_EVENT_NO_DATA);
        loge("[%s][%d]no pack long time, close sock and reconnect \n", tname(ctx), hid(ctx));
        return LOSS_NOW;
      }
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      RTSP_PRINTERRNO("\"select\"");
      return LOSS_DELAY;
    }
    if (r < 0) continue;
    if (r == 0) {
      loge("[%s][%d]reset by remote:%s \n", tname(ctx), hid(ctx), ctx->url);
      return LOSS_DELAY;
    }
    have += static_cast<size_t>(r);
  }
  return LOSS_STOP;
}

}  // namespace rtsp

namespace {

// The UDP sockets were bound before SETUP; every track set up has its server ports. Datagrams are
// taken only from the server's address and the server port of their socket (see playudp).
bool openudp(rtsp_ctx_* ctx) {
  // Sockets and ports are indexed 0 and 1 for video RTP and RTCP, 2 and 3 for audio. Without an
  // audio track only the first two are required.
  int count = ctx->media[1].name[0] ? 4 : 2;
  for (int i = 0; i < count; ++i) {
    if (ctx->udpfd[i] < 0 || ctx->serverport[i] == 0) {
      loge("create udp sock i:%d, serverport(%d) localport(%d) fail, BUG!!!!!!!!\n", i, ctx->serverport[i],
           ctx->clientport[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

namespace rtsp {

// Polls the UDP sockets and the RTSP connection together until one fails, the silence lasts too
// long or the run flag falls. Results mean the same to streamthread as those of playtcp. buf is
// reused for each datagram, so its contents last only until the next receive.
loss_ playudp(rtsp_ctx_* ctx, uint32_t* lastdata, uint8_t* buf, int buflen) {
  unsigned foreign = 0;
  while (ctx->streamrun.load()) {
    struct pollfd fds[5];
    int idx[5];
    int n = 0;
    for (int i = 0; i < 4; ++i)
      if (ctx->udpfd[i] >= 0) {
        fds[n] = {ctx->udpfd[i], POLLIN, 0};
        idx[n++] = i;
      }
    fds[n] = {ctx->rtspfd, POLLIN, 0};
    // -1 marks the RTSP connection, which has no channel number for dispatch.
    idx[n++] = -1;
    int r = ::poll(fds, static_cast<nfds_t>(n), 40);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      RTSP_PRINTERRNO("\"select\"");
      loge("[%s][%d] %s select error!!!!BUG!!!?\n", tname(ctx), hid(ctx), ctx->url);
      return LOSS_DELAY;
    }
    if (r == 0) {
      if (nowtotimestamp() - *lastdata > ctx->nodatatimeout_ms) {
        event(ctx, RTSP_EVENT_NO_DATA);
        loge("[%s][%d]no pack long time, close sock\n", tname(ctx), hid(ctx));
        return LOSS_NOW;
      }
      continue;
    }
    for (int k = 0; k < n; ++k) {
      // Errors and hang-ups are let through as well: the receive call below then reports them, and
      // the session reacts there.
      if (!(fds[k].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      if (idx[k] >= 0) {
        struct sockaddr_in from;
        socklen_t fromlen = sizeof from;
        ssize_t got = ::recvfrom(fds[k].fd, buf, static_cast<size_t>(buflen), MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr*>(&from), &fromlen);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Only the server, from the port it gave for this socket, feeds the session: anyone else
        // could inject media. Refusals are logged once per connection (each at debug level 2).
        if (got > 0 && (from.sin_addr.s_addr != ctx->serveraddr.sin_addr.s_addr ||
                        ntohs(from.sin_port) != ctx->serverport[idx[k]])) {
          if (foreign++ == 0 || orv::LogOn(orv::Level::Trace, kLogOwner)) {
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            loge("[%s][%d] datagram from %s:%u refused, not the server's\n", tname(ctx), hid(ctx), text,
                 static_cast<unsigned>(ntohs(from.sin_port)));
          }
          continue;
        }
        if (got <= 0) {
          // A refused datagram (the server's port closed) surfaces here.
          loge("[%s][%d] receive %d ON %s \n", tname(ctx), hid(ctx), static_cast<int>(got), ctx->url);
          return LOSS_DELAY;
        }
        uint32_t now = nowtotimestamp();
        *lastdata = now;
        dispatch(ctx, idx[k], buf, static_cast<int>(got), now);
      } else {
        // What the server sends on the RTSP connection during play is read and discarded. The read
        // is still needed: it keeps poll from returning at once for the same bytes and shows when
        // the server closes.
        int got = sockrecv(ctx->rtspfd, buf, buflen, 0);
        if (got <= 0) {
          loge("[%s][%d]receive %d on %s sockfd:%d \n", tname(ctx), hid(ctx), got, ctx->url, ctx->rtspfd);
          event(ctx, RTSP_EVENT_DISCONNECTED);
          return LOSS_DELAY;
        }
      }
    }
    // Checked after busy rounds too. Refused datagrams and RTSP traffic keep poll from timing out
    // but do not renew lastdata, so the test in the timeout branch might not be reached.
    if (nowtotimestamp() - *lastdata > ctx->nodatatimeout_ms) {
      event(ctx, RTSP_EVENT_NO_DATA);
      loge("[%s][%d]no pack long time, close sock\n", tname(ctx), hid(ctx));
      return LOSS_NOW;
    }
  }
  return LOSS_STOP;
}

}  // namespace rtsp

namespace {

// Waits (bounded) until the callback thread has delivered every record of the slots.
void drain(rtsp_ctx_* ctx) {
  // 200 steps of 10 ms bound the wait to about two seconds. It ends early once cbrun is cleared,
  // as the callback thread then stops taking records.
  for (int i = 0; i < 200; ++i) {
    bool done = ctx->vring.delivered.load() == ctx->vring.sent && ctx->aring.delivered.load() == ctx->aring.sent;
    if (done || !ctx->cbrun.load()) return;
    usleep(10000);
  }
}

// Runs on the stream thread, which owns sent. The pointers are cleared after the return, so the
// freestream calls in finishstop get null and do nothing.
void releaseslots(rtsp_ctx_* ctx) {
  bool done = ctx->vring.delivered.load() == ctx->vring.sent && ctx->aring.delivered.load() == ctx->aring.sent;
  if (!done && ctx->cbrun.load()) return;  // stopplay returns them after the callback thread
  freestream(ctx->vring.slot);
  freestream(ctx->aring.slot);
  ctx->vring.slot = nullptr;
  ctx->aring.slot = nullptr;
}

// Owns the connection for the life of the session: takes the slots, then connects, runs the
// request sequence, plays and, if asked to, starts over. playing tells the code behind the loop
// whether a TEARDOWN is still due. Apart from the early exit without slots, the way out is the
// same: close the sockets, drain the records, return the slots and report RTSP_EVENT_THREAD_END.
void* streamthread(void* arg) {
  rtsp_ctx_* ctx = static_cast<rtsp_ctx_*>(arg);
  ctx->streamself = pthread_self();
  // Set after streamself, so stopplay does not compare against an id that has not been written.
  ctx->streamselfset.store(true);
  uint32_t lastdata = nowtotimestamp();
  std::vector<uint8_t> udpbuf;
  bool playing = false;
  stream_slot_* a = allocstream(STREAM_AUDIO);
  // Video is tried only after audio succeeded. If video fails, the audio slot goes back, and
  // freestream accepts null when there was none.
  stream_slot_* v = a ? allocstream(ctx->substream ? STREAM_SUB : STREAM_MAIN) : nullptr;
  if (!a || !v) {
    if (!a) loge("tcpstreams thread alloc a stream fail:%s \n", ctx->url);
    else loge("tcpstreams thread alloc v[%d] stream fail:%s \n", ctx->substream, ctx->url);
    freestream(a);
    event(ctx, RTSP_EVENT_THREAD_END);
    return nullptr;
  }
  ctx->aring.slot = a;
  ctx->vring.slot = v;
  // Each ring needs a first record before a packet arrives, since the packet handlers write behind
  // the current rstart.
  ring_begin(ctx->aring);
  ring_begin(ctx->vring);
  if (ctx->transport != 1) udpbuf.resize(65536);

  bool delay = false;
  while (ctx->streamrun.load()) {
    if (delay && !waitdelay(ctx)) break;
    // Set ahead of the attempt, so each continue below waits before the next one. Only a LOSS_NOW
    // at the end of the loop clears it again.
    delay = true;
    playing = false;
    if (ctx->transport != 1) loge("[%s][%d] rtsp connecting[%s:%d]\n", tname(ctx), hid(ctx), ctx->host, ctx->port);
    ctx->rtspfd = tcpconnectserver(ctx->host, ctx->port, 0);
    if (ctx->rtspfd < 0) {
      event(ctx, RTSP_EVENT_CONNECT_FAIL);
      if (!ctx->reconnect) break;
      continue;
    }
    sock_nolinger(ctx->rtspfd);
    socklen_t alen = sizeof ctx->serveraddr;
    // The peer address is kept for UDP: playudp compares the sender of each datagram with it, and
    // rtcp_send uses it as destination.
    getpeername(ctx->rtspfd, reinterpret_cast<struct sockaddr*>(&ctx->serveraddr), &alen);
    event(ctx, RTSP_EVENT_CONNECTED);
    int r = rtspcmds(ctx);
    if (r <= 0) {
      if (!ctx->streamrun.load()) break;
      event(ctx, RTSP_EVENT_CMD_FAIL);
      closeallsocks(ctx);
      // Refused credentials stay refused: no reconnection loop.
      if (!ctx->reconnect || ctx->authrefused) break;
      continue;
    }
    if (ctx->transport == 1) {
      sock_recvbuffsize(ctx->rtspfd, 1048576);
    } else {
      sock_recvbuffsize(ctx->rtspfd, 65536);
      if (!openudp(ctx)) {
        closeallsocks(ctx);
        break;
      }
    }
    event(ctx, RTSP_EVENT_PLAYING);
    playing = true;
    // The silence is counted from the start of play, whatever the connection took.
    lastdata = nowtotimestamp();
    loss_ l = ctx->transport == 1 ? playtcp(ctx, &lastdata)
                                  : playudp(ctx, &lastdata, udpbuf.data(), static_cast<int>(udpbuf.size()));
    // A requested stop leaves playing set and the connection open, so the server still gets its
    // TEARDOWN.
    if (l == LOSS_STOP) break;
    if (ctx->transport == 1) event(ctx, RTSP_EVENT_DISCONNECTED);
    if (!ctx->reconnect) {
      if (l == LOSS_NOW) break;  // the connection still stands: TEARDOWN and BYE go out below
      closeallsocks(ctx);
      break;
    }
    playing = false;
    closeallsocks(ctx);
    // The half-built frames are emptied before the next connection, so that packets of two
    // connections do not end up in one frame.
    resetstreams(ctx);
    delay = l != LOSS_NOW;
  }
  if (playing && ctx->rtspfd >= 0) {
    rtspTearDown(ctx);
    rtcp_goodbye(ctx, 0);
    if (ctx->media[1].name[0]) rtcp_goodbye(ctx, 1);
    // An orderly close, so the server reads the TEARDOWN and BYE before the connection ends.
    struct linger lg = {0, 0};
    setsockopt(ctx->rtspfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  closeallsocks(ctx);
  // The slots go back only after the wait, because queued records point into their memory.
  drain(ctx);
  releaseslots(ctx);
  event(ctx, RTSP_EVENT_THREAD_END);
  if (ctx->transport == 1) loge("[tcpstreams][%d] for url:%s out \n", hid(ctx), ctx->url);
  else loge("[%s][%d]  for url:%s out \n", "udpstreams", hid(ctx), ctx->url);
  return nullptr;
}

// Takes record pointers from the pipe and passes the frames to the data callback, one at a time
// and in the order sent. Video is held back until the first key frame. A record stays in the slot
// while the callback runs and is given up by counting it as delivered.
void* streams_callback(void* arg) {
  rtsp_ctx_* ctx = static_cast<rtsp_ctx_*>(arg);
  ctx->cbself = pthread_self();
  ctx->cbselfset.store(true);
  unsigned heldback = 0, nulluser = 0;
  while (ctx->cbrun.load()) {
    struct pollfd p = {ctx->pipefd[1], POLLIN, 0};
    // The 200 ms limit lets the thread notice a cleared cbrun when no frames arrive.
    int r = ::poll(&p, 1, 200);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    uint8_t* rec = nullptr;
    size_t got = 0;
    bool broken = r < 0;
    // The pointer may arrive in pieces, so it is collected until it is whole; a closed or failing
    // pipe ends the thread.
    while (!broken && got < sizeof rec) {
      ssize_t n = ::recv(ctx->pipefd[1], reinterpret_cast<char*>(&rec) + got, sizeof rec - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) broken = true;
      else got += static_cast<size_t>(n);
    }
    if (broken || !rec) {
      loge("callback for url:%s pipe broken \n", ctx->url);
      break;
    }
    uint32_t head, ts;
    std::memcpy(&head, rec, 4);
    std::memcpy(&ts, rec + 4, 4);
    // Takes apart the head written by ring_finish: 256004 gives type 0, the key bit and a length
    // of 1000.
    int type = static_cast<int>(head & 3);
    uint32_t len = head >> 8;
    slot_ring_& ring = type == 0 ? ctx->vring : ctx->aring;
    FRAME_EXTDATA ext;
    std::memset(&ext, 0, sizeof ext);
    ext.timestamp = static_cast<double>(ts);
    ext.pUserData = ctx->user_data;
    bool deliver = true;
    if (type == 0) {
      ext.bIsKey = (head & 4) ? 1 : 0;
      if (!ctx->iframeseen && !ext.bIsKey) {
        // A per-frame line: the first always, the rest at the per-frame debug level.
        if (heldback++ == 0 || orv::LogOn(orv::Level::Trace, kLogOwner)) loge("It has not found I Frame yet ,ignor it\n");
        deliver = false;
      } else {
        ctx->iframeseen = 1;
      }
    }
    if (deliver) {
      if (!ext.pUserData && (nulluser++ == 0 || orv::LogOn(orv::Level::Trace, kLogOwner))) orv::LogWarn(kLogOwner, "extData.pUserData is null\n");
      if (!ctx->datacb) loge("no callback\n");
      else if (ctx->cbrun.load()) {
        // quiet is read under the lock for the same reason as in event: stopplay waits on this
        // lock for a callback that is still running.
        std::lock_guard<std::mutex> lock(ctx->datacbmu);
        if (!ctx->quiet.load())
          ctx->datacb(reinterpret_cast<long>(ctx), static_cast<unsigned long>(type), reinterpret_cast<char*>(rec + 8), len, &ext);
      }
    }
    // Skipped frames are counted too, or ring_limit would hold their room forever. From here on
    // the stream thread may overwrite the record, so the callback must copy what it wants to keep.
    // The release order pairs with the acquire loads in the ring code.
    ring.delivered.fetch_add(1, std::memory_order_release);
  }
  loge("callback[%d] for url:%s out \n", hid(ctx), ctx->url);
  return nullptr;
}

// Refuses a string that does not fit with its terminator, and leaves dst unchanged. Cutting it
// instead would give a wrong URL or password.
bool copyfield(char* dst, size_t cap, const char* src) {
  size_t n = std::strlen(src);
  if (n >= cap) return false;
  std::memcpy(dst, src, n + 1);
  return true;
}

rtsp_ctx_* createRtspCtx(const realplay_param_* p) {
  const char* url = p->url;
  const char* tag = std::strstr(url, "rtsp://");
  if (!tag) {
    loge("creatertsp bad url:%s, no rtsp tag\n", url);
    return nullptr;
  }
  const char* rest = tag + 7;
  const char* slash = std::strchr(rest, '/');
  const char* authend = slash ? slash : rest + std::strlen(rest);
  std::string authority(rest, authend);
  std::string userinfo;
  // The last @ separates the credentials, so a password may contain one. A slash in it would
  // already have ended the authority.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  size_t colon = authority.find(':');
  std::string host = authority.substr(0, colon);
  long port = 554;
  if (colon != std::string::npos) {
    char* end = nullptr;
    port = std::strtol(authority.c_str() + colon + 1, &end, 10);
    // The port must be a whole number from 1 to 65535; 8554x is refused because of the trailing
    // letter.
    if (end == authority.c_str() + colon + 1 || *end || port < 1 || port > 65535) port = -1;
  } else if (!slash) {
    // Port 554 is assumed only when a path follows the host; a bare host without port and slash is
    // refused.
    port = -1;
  }
  if (host.empty() || host.size() > 255 || port < 0 || host[0] == '[') {
    loge("creatertsp bad url:%s, bad ip\n", url);
    return nullptr;
  }
  rtsp_ctx_* ctx = new (std::nothrow) rtsp_ctx_;
  if (!ctx) {
    loge("creatertsp malloc fail for:%s\n", url);
    return nullptr;
  }
  std::memset(ctx->url, 0, sizeof ctx->url);
  ctx->baseurl[0] = 0;
  std::string sessionurl = "rtsp://" + authority + std::string(authend);
  std::string user = p->user ? p->user : "";
  std::string pass = p->password ? p->password : "";
  // Credentials in the URL count only when the caller gave neither user nor password; the two
  // sources are not mixed.
  if (user.empty() && pass.empty() && !userinfo.empty()) {
    size_t c = userinfo.find(':');
    user = userinfo.substr(0, c);
    pass = c == std::string::npos ? "" : userinfo.substr(c + 1);
  }
  if (!copyfield(ctx->url, sizeof ctx->url, sessionurl.c_str()) || !copyfield(ctx->user, sizeof ctx->user, user.c_str()) ||
      !copyfield(ctx->password, sizeof ctx->password, pass.c_str()) || !copyfield(ctx->host, sizeof ctx->host, host.c_str())) {
    loge("creatertsp bad url:%s, too long\n", url);
    delete ctx;
    return nullptr;
  }
  ctx->port = static_cast<uint16_t>(port);
  ctx->transport = p->transport;
  ctx->reconnect = p->reconnect;
  ctx->nodatatimeout_ms = p->nodatatimeout * 1000u;
  ctx->reconnectdelay_ms = p->reconnectdelay * 1000u;
  ctx->substream = p->substream;
  ctx->rtpportbase = static_cast<uint16_t>(p->rtpportbase);
  ctx->eventcb = p->eventcb;
  ctx->datacb = p->datacb;
  ctx->user_data = p->user_data;
  ctx->rtspfd = -1;
  for (int& fd : ctx->udpfd) fd = -1;
  std::memset(&ctx->serveraddr, 0, sizeof ctx->serveraddr);
  ctx->cseq = 0;
  std::strcpy(ctx->useragent, "User-Agent: VELMAR RTSP Client\r\n");
  ctx->realm[0] = ctx->nonce[0] = 0;
  ctx->noauth = false;
  ctx->authrefused = false;
  for (int i = 0; i < 4; ++i) {
    // Four consecutive ports from the base: 5000 gives 5000 to 5003.
    ctx->clientport[i] = static_cast<uint16_t>(ctx->rtpportbase + i);
    ctx->serverport[i] = 0;
  }
  ctx->pipefd[0] = ctx->pipefd[1] = -1;
  ctx->streamstarted = ctx->cbstarted = false;
  ctx->iframeseen = 0;
  ctx->slotsheld = false;
  std::memset(ctx->ssrc, 0, sizeof ctx->ssrc);
  std::memset(ctx->rtpinfo, 0, sizeof ctx->rtpinfo);
  ctx->firstvideo = true;
  ctx->vnextseq = 0;
  ctx->h264 = true;
  ctx->mpeg4 = false;
  std::memset(ctx->media, 0, sizeof ctx->media);
  return ctx;
}

}  // namespace

extern "C" {

// Returns 1 on success and -1 on failure. A count outside 1 to 64 keeps the one already set, 16 at
// first, and a pool that exists is not resized.
int rtspclientinit(int channels) { return meminit(channels); }
void rtspclientdeinit(void) { memdeinit(); }

// Checks the parameters, builds the session and starts its two threads. The result is the
// session's address as a handle, or 0 on failure. Success says nothing about the connection: that
// is made on the stream thread and reported through eventcb, which may run before this call
// returns.
long realplay(realplay_param_* p) {
  if (!p) {
    loge("rtsp param is null\n");
    return 0;
  }
  if (!p->url || !p->url[0]) {
    loge("rtsp url is not valid\n");
    return 0;
  }
  // An empty user or password is a camera without authentication: allowed.
  if (!p->datacb || !p->eventcb) {
    loge("rtsp call back function is not set\n");
    return 0;
  }
  if (p->transport != 1 && (p->rtpportbase & 0xffff) == 0) {
    loge("rtpportbase is 0, BUG!!!!!!\n");
    return 0;
  }
  // The session uses base to base + 3, so 65532 is the highest base that stays within 65535.
  if (p->transport != 1 && (p->rtpportbase & 0xffff) > 65532) {
    loge("rtpportbase too high:%u\n", p->rtpportbase);
    return 0;
  }
  loge("realplay:%s\n", p->url);
  // Creates the pool with 16 channels if rtspclientinit has not done so; an existing pool keeps
  // its size.
  if (meminit(16) != 1) {
    loge("realplay : meminit fail\n");
    return 0;
  }
  rtsp_ctx_* ctx = createRtspCtx(p);
  if (!ctx) return 0;
  if (sock_socketpair(ctx->pipefd) != 0) {
    RTSP_PRINTERRNO("\"sockpair\"");
    loge("runStreamThreads fail\n ");
    delete ctx;
    return 0;
  }
  // Both run flags stand before the threads exist, so an early stopplay always sees them.
  ctx->streamrun.store(1);
  ctx->cbrun.store(1);
  // The consumer starts before the producer, so there is a single thread to stop if the second
  // creation fails.
  if (pthread_create(&ctx->cbthread, nullptr, streams_callback, ctx) != 0) {
    RTSP_PRINTERRNO("\"THREAD_START\"");
    loge("runStreamThreads fail\n ");
    sock_closesockpair(ctx->pipefd);
    delete ctx;
    return 0;
  }
  ctx->cbstarted = true;
  if (pthread_create(&ctx->streamthread, nullptr, streamthread, ctx) != 0) {
    RTSP_PRINTERRNO("\"THREAD_START\"");
    loge("runStreamThreads fail\n ");
    ctx->cbrun.store(0);
    // The callback thread uses ctx and the pipe, so it has to be gone before either is released.
    pthread_join(ctx->cbthread, nullptr);
    sock_closesockpair(ctx->pipefd);
    delete ctx;
    return 0;
  }
  ctx->streamstarted = true;
  return reinterpret_cast<long>(ctx);
}

namespace {

// Joins both threads and releases the session; the last event goes out unless the stop came from
// one of the session's own callbacks.
void finishstop(rtsp_ctx_* ctx) {
  ctx->streamrun.store(0);
  // The stream thread is joined while cbrun is still set: its drain needs the callback thread to
  // deliver the remaining records. Only then is the callback thread stopped.
  if (ctx->streamstarted) pthread_join(ctx->streamthread, nullptr);
  ctx->cbrun.store(0);
  if (ctx->cbstarted) pthread_join(ctx->cbthread, nullptr);
  sock_closesockpair(ctx->pipefd);
  closeallsocks(ctx);
  // These are null if the stream thread returned its slots. Otherwise records were still waiting
  // then, and with both threads gone nothing refers to them.
  freestream(ctx->vring.slot);
  freestream(ctx->aring.slot);
  // Sent from the stopping thread after both joins and before the release, so ctx is still valid.
  // A set quiet suppresses it.
  event(ctx, RTSP_EVENT_DISCONNECTED);
  delete ctx;
}

void* finishstopthread(void* arg) {
  rtsp_ctx_* ctx = static_cast<rtsp_ctx_*>(arg);
  // Taken now, because finishstop deletes ctx.
  const int id = hid(ctx);
  finishstop(ctx);
  loge("stopped[%d] after a stop from its own callback\n", id);
  return nullptr;
}

}  // namespace

// Stops a session and releases it. Called from outside, it blocks until both threads have ended,
// and the handle is invalid afterwards. Called from one of the session's callbacks, it returns
// earlier and leaves the release to a detached thread. Returns -1 for a zero handle, otherwise 1.
int stopplay(long handle) {
  if (!handle) return -1;
  rtsp_ctx_* ctx = reinterpret_cast<rtsp_ctx_*>(handle);
  loge("to stop[%d]\n", hid(ctx));
  const pthread_t self = pthread_self();
  const bool onStream = ctx->streamselfset.load() && pthread_equal(self, ctx->streamself);
  const bool onCallback = ctx->cbselfset.load() && pthread_equal(self, ctx->cbself);
  if (!onStream && !onCallback) {
    finishstop(ctx);
    return 1;
  }
  // Called from one of the session's own callbacks: no callback follows once this returns (the
  // other thread's running callback is waited for), and the thread cannot wait for itself, so
  // the joins and the release run on a thread of their own.
  ctx->quiet.store(1);
  // quiet is already set when the lock below is taken, so a callback that gets the lock later
  // stays silent. The lock is the other thread's: this thread holds its own while its callback
  // runs, and taking that again would deadlock.
  ctx->streamrun.store(0);
  ctx->cbrun.store(0);
  { std::lock_guard<std::mutex> wait(onStream ? ctx->datacbmu : ctx->streamcbmu); }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins this thread, so it is created detached and frees its own resources when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (pthread_create(&t, &attr, finishstopthread, ctx) != 0) {
    // Without a thread the session cannot be released safely: it is left stopped, not freed.
    RTSP_PRINTERRNO("\"THREAD_START\"");
    loge("stop[%d] from its own callback: the session is left stopped\n", hid(ctx));
  }
  pthread_attr_destroy(&attr);
  return 1;
}


int rtspsavestream(long handle) {
  if (!handle) return -1;
  reinterpret_cast<rtsp_ctx_*>(handle)->savestream.store(1);
  return 1;
}
int rtspstopsavestream(long handle) {
  if (!handle) return -1;
  reinterpret_cast<rtsp_ctx_*>(handle)->savestream.store(0);
  return 1;
}
int rtspprttime(long handle, int flag) {
  if (!handle) return -1;
  reinterpret_cast<rtsp_ctx_*>(handle)->prttime.store(flag);
  return 1;
}
void showhandle(long handle) {
  if (!handle) return;
  rtsp_ctx_* ctx = reinterpret_cast<rtsp_ctx_*>(handle);
  loge("handle[%d] url:%s rtsp fd:%d udp fd:%d,%d,%d,%d\n", hid(ctx), ctx->url, ctx->rtspfd, ctx->udpfd[0], ctx->udpfd[1],
       ctx->udpfd[2], ctx->udpfd[3]);
}

}  // extern "C"
