#include "Funclib/Rtsp/rtspcmd.h"  // private: the session context

#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Funclib/Rtsp/err.h"
#include "Funclib/DevProto/sdk_md5.h"
#include "Funclib/Rtsp/sock.h"
#include "Funclib/Rtsp/timestamp.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Rtsp;
}  // namespace

namespace rtsp {

namespace {
// Receive buffer asked for the video's RTP socket on the UDP transport.
constexpr int kVideoRtpRecvBuffer = 4 << 20;
}  // namespace

std::atomic<int> g_replywait_ms{100};

void sdp_simple_parse(rtsp_ctx_* ctx, const char* text, size_t len) {
  for (sdp_issue_ issue : sdp_parse(text, len, &ctx->media[0], &ctx->media[1])) loge("%s", sdp_issue_text(issue));
  sdp_mediainfo_& a = ctx->media[1];
  // The audio clock for the receive statistics (the static table when no map was given).
  if (a.name[0] && a.clockrate == 0 && sdp_static_clock(a.pt)) a.clockrate = sdp_static_clock(a.pt);
  __STREAM_AV_PARAM* rec = new __STREAM_AV_PARAM;
  if (!sdp_build_avparam(ctx->media[0], ctx->media[1], rec)) loge("no codec name, and unkown pt:%d\n", ctx->media[1].pt);
  if ((rec->bHaveVideo || rec->bHaveAudio) && ctx->datacb) {
    FRAME_EXTDATA ext;
    std::memset(&ext, 0, sizeof ext);
    ext.pUserData = ctx->user_data;
    std::lock_guard<std::mutex> lock(ctx->streamcbmu);
    if (!ctx->quiet.load())
      ctx->datacb(reinterpret_cast<long>(ctx), RTSP_DATA_AVPARAM, reinterpret_cast<char*>(rec), sizeof *rec, &ext);
  }
  delete rec;
}

void dump_sdpinfo(const sdp_mediainfo_* m) {
  if (!m || !m->name[0]) return;
  loge("dump media info ----------------%s------------------------->\n", m->name);
  loge("     codec:%s\n", m->codec);
  loge("        pt:%d\n", m->pt);
  loge("       wxh:%dx%d\n", m->width, m->height);
  loge(" framerate:%d\n", m->framerate);
  loge("   bitrate:%d\n", m->bitrate);
  loge("samplerate:%d\n", m->clockrate);
  loge("   channel:%d\n", m->channels);
  loge("    contrl:%s\n", m->control);
  loge(" configlen:%d\n", m->configlen);
  char line[16 * 3 + 2];
  size_t n = 0;
  for (int i = 0; i < m->configlen && i < 256; ++i) {
    n += static_cast<size_t>(std::snprintf(line + n, sizeof line - n, "%02x ", m->config[i]));
    if (i % 16 == 15 || i + 1 == m->configlen) {
      loge("%s\n", line);
      n = 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Digest authentication (RFC 2617, without qop).

std::string createAuthenticatorString(rtsp_ctx_* ctx, const char* method, const char* uri) {
  if (!ctx || !ctx->nonce[0] || !method) {
    orv::LogWarn(kLogOwner, "createAuthenticatorString param fail:%d,%d, %d\n", ctx ? 0 : 1, (ctx && ctx->nonce[0]) ? 0 : 1,
                method ? 0 : 1);
    return std::string();
  }
  if (!uri) uri = ctx->url;
  std::string a1 = std::string(ctx->user) + ":" + ctx->realm + ":" + ctx->password;
  std::string a2 = std::string(method) + ":" + uri;
  char ha1[33], ha2[33], resp[33];
  sdk_MD5Data(reinterpret_cast<const unsigned char*>(a1.data()), static_cast<unsigned>(a1.size()), ha1);
  sdk_MD5Data(reinterpret_cast<const unsigned char*>(a2.data()), static_cast<unsigned>(a2.size()), ha2);
  std::string a3 = std::string(ha1) + ":" + ctx->nonce + ":" + ha2;
  if (!sdk_MD5Data(reinterpret_cast<const unsigned char*>(a3.data()), static_cast<unsigned>(a3.size()), resp)) {
    orv::LogWarn(kLogOwner, "createResponseString return fail");
    return std::string();
  }
  std::string out = "Authorization: Digest username=\"";
  out += ctx->user;
  out += "\", realm=\"";
  out += ctx->realm;
  out += "\", nonce=\"";
  out += ctx->nonce;
  out += "\", uri=\"";
  out += uri;
  out += "\", response=\"";
  out += resp;
  out += "\"\r\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Exchanges.

int rtspproc(rtsp_ctx_* ctx, const std::string& request, rtsp_reply_* reply, bool keeptail) {
  int sent = socksend(ctx->rtspfd, request.data(), static_cast<int>(request.size()));
  if (sent <= 0) {
    RTSP_PRINTERRNO("\"tcpsend\"");
    loge("rtspproc, send fail:%s\n", request.c_str());
    return 0;
  }
  std::vector<uint8_t>& acc = ctx->pending;
  const int wait = g_replywait_ms.load();
  int tries = 10;
  uint8_t tmp[8192];
  // Beside the ten silent waits, the whole wait is bounded, also while the server sends packets
  // ahead of a reply that never comes: a hundred waits while the session runs, one once it is
  // being stopped (so stopplay never waits on a TEARDOWN reply for longer).
  const uint32_t start = nowtotimestamp();
  for (;;) {
    // Interleaved data and requests of the server ahead of the reply are passed over.
    for (;;) {
      if (acc.size() >= 1 && acc[0] == '$') {
        if (acc.size() < 4) break;
        size_t flen = 4u + (static_cast<size_t>(acc[2]) << 8 | acc[3]);
        if (acc.size() < flen) break;
        acc.erase(acc.begin(), acc.begin() + static_cast<long>(flen));
        continue;
      }
      if (acc.empty()) break;
      long mlen = rtsp_message_length(reinterpret_cast<const char*>(acc.data()), acc.size());
      if (mlen < 0) {
        loge("rtspproc, bad reply\n");
        acc.clear();
        return -1;
      }
      if (mlen == 0) break;
      // A request of the server is passed over; a reply is taken whatever CSeq it echoes (cameras
      // get it wrong, and a connection carries one request at a time).
      rtsp_reply_ r;
      bool isreply = rtsp_parse_reply(reinterpret_cast<const char*>(acc.data()), static_cast<size_t>(mlen), &r);
      acc.erase(acc.begin(), acc.begin() + mlen);
      if (!isreply) continue;
      *reply = std::move(r);
      if (!keeptail) acc.clear();
      return 1;
    }
    const uint32_t limit = static_cast<uint32_t>(wait) * (ctx->streamrun.load() ? 100u : 1u);
    const uint32_t elapsed = nowtotimestamp() - start;
    if (elapsed >= limit) {
      loge("rtspproc, no reply within %u ms\n", limit);
      return -2;
    }
    int r = sockrecv(ctx->rtspfd, tmp, sizeof tmp, wait);
    if (r > 0) {
      acc.insert(acc.end(), tmp, tmp + r);
      if (acc.size() > 16384 + 65536 + 70000) {
        loge("rtspproc, reply too long\n");
        acc.clear();
        return -1;
      }
      continue;
    }
    if (r == 0) {
      loge("rtspproc, socket close by remote\n");
      return 0;
    }
    if (r == -2) {
      if (!ctx->streamrun.load()) return -2;
      if (--tries <= 0) return -2;
      loge("recv trying again:%d\n", tries);
      continue;
    }
    return r;
  }
}

namespace {

std::string sessionline(rtsp_ctx_* ctx) {
  return ctx->session.empty() ? std::string() : "Session: " + ctx->session + "\r\n";
}

std::string trackurl(rtsp_ctx_* ctx, const char* control) {
  if (std::strncmp(control, "rtsp://", 7) == 0 || std::strncmp(control, "rtsps://", 8) == 0) return control;
  std::string base = ctx->baseurl[0] ? ctx->baseurl : ctx->url;
  if (!control[0] || std::strcmp(control, "*") == 0) return base;
  if (!base.empty() && base.back() == '/') return base + control;
  return base + "/" + control;
}

// Ends a request: the Authorization line for the method (unless the camera needs none), the
// User-Agent line and the blank line. false when the Authorization line cannot be built.
bool endrequest(rtsp_ctx_* ctx, std::string& req, const char* method) {
  bool ok = true;
  if (!ctx->noauth) {
    std::string auth = createAuthenticatorString(ctx, method, ctx->url);
    ok = !auth.empty();
    req += auth;
  }
  req += ctx->useragent;
  req += "\r\n";
  return ok;
}

void takesdp(rtsp_ctx_* ctx, const rtsp_reply_& r) {
  std::string cb;
  if (rtsp_header(r.head, "Content-Base", &cb) && cb.compare(0, 7, "rtsp://") == 0) std::snprintf(ctx->baseurl, sizeof ctx->baseurl, "%s", cb.c_str());
  size_t v = r.body.find("v=");
  if (v != std::string::npos) sdp_simple_parse(ctx, r.body.c_str() + v, r.body.size() - v);
}

}  // namespace

int rtspOption(rtsp_ctx_* ctx) {
  char buf[1400];
  std::snprintf(buf, sizeof buf, "OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n", ctx->url, ++ctx->cseq, ctx->useragent);
  rtsp_reply_ r;
  int rc = rtspproc(ctx, buf, &r, false);
  return rc > 0 ? 1 : rc;
}

int rtspDescribe(rtsp_ctx_* ctx) {
  char buf[1400];
  std::snprintf(buf, sizeof buf, "DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\n%sAccept: application/sdp\r\n\r\n", ctx->url,
                ++ctx->cseq, ctx->useragent);
  rtsp_reply_ r;
  int rc = rtspproc(ctx, buf, &r, false);
  if (rc <= 0) return rc;
  if (r.status == 200) {
    ctx->noauth = true;
    takesdp(ctx, r);
    return 1;
  }
  std::string dummy;
  if (!rtsp_header(r.head, "WWW-Authenticate", &dummy)) {
    loge("rtspDescribe fail\n");
    return -1;
  }
  bool stale = false;
  int c = rtsp_digest_challenge(r.head, ctx->realm, ctx->nonce, &stale);
  if (c == -1) {
    loge("can't find realm\n");
    return -1;
  }
  if (c == -2) {
    loge("can't find nonce\n");
    return -1;
  }
  return 1;
}

int rtspDescribeAuth(rtsp_ctx_* ctx) {
  if (ctx->noauth) {
    loge("ipc has disable auth, pass it\n");
    return 1;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string auth = createAuthenticatorString(ctx, "DESCRIBE", ctx->url);
    if (auth.empty()) {
      loge("rtspDescribeAuth, create auth fail\n");
      return 0;
    }
    char head[1400];
    std::snprintf(head, sizeof head, "DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\n", ctx->url,
                  ++ctx->cseq);
    std::string req = std::string(head) + auth + ctx->useragent + "\r\n";
    rtsp_reply_ r;
    int rc = rtspproc(ctx, req, &r, false);
    if (rc <= 0) return rc;
    if (r.status == 200) {
      takesdp(ctx, r);
      return 1;
    }
    if (r.status == 401) {
      // A stale nonce earns one more try with the new one; anything else means the credentials
      // are wrong, which no reconnection will mend.
      char oldnonce[kDigestTextMax + 1];
      std::memcpy(oldnonce, ctx->nonce, sizeof oldnonce);
      bool stale = false;
      if (attempt == 0 && rtsp_digest_challenge(r.head, ctx->realm, ctx->nonce, &stale) == 1 && stale &&
          std::strcmp(oldnonce, ctx->nonce) != 0)
        continue;
      loge("rtspDescribeAuth, authentication refused\n");
      ctx->authrefused = true;
      return -1;
    }
    loge("rtspDescribeAuth, error reply:%d\n", r.status);
    return -1;
  }
  return -1;
}

int rtspSetup(rtsp_ctx_* ctx) {
  int result = 0;
  for (int track = 0; track < 2; ++track) {
    sdp_mediainfo_& m = ctx->media[track];
    if (track == 1 && !m.name[0]) break;
    if (track == 0 && !m.name[0]) {
      loge("rtspSetup, no video track\n");
      return -1;
    }
    if (ctx->transport != 1) {
      // The ports are bound before SETUP: the server may send as soon as PLAY is answered.
      for (int k = 2 * track; k < 2 * track + 2; ++k) {
        if (ctx->udpfd[k] < 0) ctx->udpfd[k] = udpbindlocal(ctx->clientport[k]);
        if (ctx->udpfd[k] < 0) {
          loge("create udp sock i:%d, serverport(%d) localport(%d) fail, BUG!!!!!!!!\n", k, ctx->serverport[k],
               ctx->clientport[k]);
          return -1;
        }
        // The video's RTP socket holds a whole key frame, which a server sends as one burst at
        // link rate, and what follows it while this thread waits for a loaded processor: a
        // high-definition key frame nears a megabyte, so four. The kernel may cap it
        // (net.core.rmem_max): said once, the stream goes on with what it gave.
        const int want = k == 0 ? kVideoRtpRecvBuffer : 1 << 20;
        sock_recvbuffsize(ctx->udpfd[k], want);
        int got = 0;
        socklen_t gl = sizeof got;
        if (getsockopt(ctx->udpfd[k], SOL_SOCKET, SO_RCVBUF, &got, &gl) == 0 && got / 2 < want)
          loge("udp receive buffer of port %u is %d bytes, %d asked (net.core.rmem_max)\n", ctx->clientport[k], got / 2,
               want);
      }
    }
    char transport[128];
    if (ctx->transport == 1)
      std::snprintf(transport, sizeof transport, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n", 2 * track,
                    2 * track + 1);
    else
      std::snprintf(transport, sizeof transport, "Transport: RTP/AVP;unicast;client_port=%hu-%hu\r\n",
                    ctx->clientport[2 * track], ctx->clientport[2 * track + 1]);
    std::string url = trackurl(ctx, m.control);
    char head[1400];
    std::snprintf(head, sizeof head, "SETUP %s RTSP/1.0\r\nCSeq: %d\r\n", url.c_str(), ++ctx->cseq);
    std::string req = std::string(head) + transport + sessionline(ctx);
    if (!endrequest(ctx, req, "SETUP")) {
      loge("rtspSetup, auth fail\n");
      return 0;
    }
    rtsp_reply_ r;
    int rc = rtspproc(ctx, req, &r, false);
    if (rc <= 0) return rc;
    if (r.status != 200) {
      loge("rtspSetup, error reply:%s\n", r.head.c_str());
      return -1;
    }
    std::string tr;
    rtsp_header(r.head, "Transport", &tr);
    if (ctx->transport != 1) {
      int cp = rtsp_transport_port(tr, "client_port=");
      if (cp >= 0 && cp != ctx->clientport[2 * track])
        loge(track == 0 ? "rtspSetup reply, set videoport:%d, org:%d\n" : "rtspSetup reply, set audioport:%d, org:%d\n", cp,
             ctx->clientport[2 * track]);
      int sp = rtsp_transport_port(tr, "server_port=");
      if (sp <= 0 || sp >= 65535) {
        loge("rtspSetup reply, no server_port:%s\n", tr.c_str());
        return -1;
      }
      ctx->serverport[2 * track] = static_cast<uint16_t>(sp);
      ctx->serverport[2 * track + 1] = static_cast<uint16_t>(sp + 1);
      loge(track == 0 ? "video server port:%d\n" : "audio server port:%d\n", sp);
    }
    std::string sess;
    if (!rtsp_header(r.head, "Session", &sess) || rtsp_session_id(sess).empty()) {
      loge("rtspSetup reply OK, But can't find Session \n");
      return 0;
    }
    ctx->session = rtsp_session_id(sess);
    result = 1;
  }
  return result;
}

int rtspPlay(rtsp_ctx_* ctx) {
  char head[1400];
  std::snprintf(head, sizeof head, "PLAY %s RTSP/1.0\r\nCSeq: %d\r\n", ctx->url, ++ctx->cseq);
  std::string req = std::string(head) + sessionline(ctx) + "Range: npt=0.000-\r\n";
  if (!endrequest(ctx, req, "PLAY")) {
    loge("rtspPlay, auth fail\n");
    return 0;
  }
  rtsp_reply_ r;
  int rc = rtspproc(ctx, req, &r, true);  // RTP may follow the reply in the same read
  if (rc <= 0) return rc;
  if (r.status != 200) {
    loge("rtspPlay, error reply:%s\n", r.head.c_str());
    return -1;
  }
  std::string info;
  if (rtsp_header(r.head, "RTP-Info", &info)) {
    uint32_t seqs[2];
    int n = rtsp_rtpinfo_seqs(info, seqs);
    for (int i = 0; i < n; ++i) {
      ctx->rtpinfo[i].maxseq = static_cast<uint16_t>(seqs[i]);
      ctx->rtpinfo[i].cycles = 0;
      // One below the first packet, so that the first interval counts that packet as expected.
      ctx->rtpinfo[i].baseseq = seqs[i] - 1;
      ctx->rtpinfo[i].seqinit = true;
    }
  }
  return 1;
}

int rtspTearDown(rtsp_ctx_* ctx) {
  if (ctx->rtspfd < 0) return 0;
  char head[1400];
  std::snprintf(head, sizeof head, "TEARDOWN %s RTSP/1.0\r\nCSeq: %d\r\n", ctx->url, ++ctx->cseq);
  std::string req = std::string(head) + sessionline(ctx);
  endrequest(ctx, req, "TEARDOWN");  // sent without the line when it cannot be built
  rtsp_reply_ r;
  int rc = rtspproc(ctx, req, &r, false);
  return rc > 0 ? 1 : rc;
}

int rtspcmds(rtsp_ctx_* ctx) {
  struct step_ {
    const char* name;
    int (*fn)(rtsp_ctx_*);
  };
  static const step_ steps[] = {
      {"initrtpinfo", initrtpinfo}, {"rtspOption", rtspOption}, {"rtspDescribe", rtspDescribe},
      {"rtspDescribeAuth", rtspDescribeAuth}, {"rtspSetup", rtspSetup}, {"rtspPlay", rtspPlay},
      {"setcodec", setcodec},
  };
  ctx->session.clear();
  ctx->pending.clear();
  for (const step_& s : steps) {
    int r = s.fn(ctx);
    if (r <= 0) {
      loge("cmd:%s fail\n ", s.name);
      closeallsocks(ctx);
      resetstreams(ctx);
      return r;
    }
    if (!ctx->streamrun.load()) {
      closeallsocks(ctx);
      resetstreams(ctx);
      return -1;
    }
  }
  return 1;
}

}  // namespace rtsp
