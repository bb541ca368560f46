// Private to the RTSP library's session units (rtspclient.cpp, rtspcmd.cpp): published to no
// other target. The RTSP side of a client session: the session context, the request sequence (OPTIONS,
// DESCRIBE, Digest-authenticated DESCRIBE, SETUP, PLAY, TEARDOWN), reply reading, and the RTP/RTCP
// handling the sequence prepares. The parsers it calls are in rtspparse.h.
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/Rtsp/framering.h"
#include "Funclib/Rtsp/mem.h"
#include "Funclib/Rtsp/random32.h"
#include "Funclib/Rtsp/rtpunpack.h"
#include "Funclib/Rtsp/rtspparse.h"
#include "Funclib/Rtsp/rtspclient.h"

namespace rtsp {

// ---------------------------------------------------------------------------------------------
// Session context.


struct rtsp_ctx_ {
  char url[1024];       // the session URL (without credentials)
  char baseurl[1024];   // Content-Base of the DESCRIBE reply, else the URL
  char user[256];
  char password[256];
  char host[256];
  uint16_t port;

  uint32_t transport, reconnect, nodatatimeout_ms, reconnectdelay_ms, substream;
  uint16_t rtpportbase;
  RtspEventCallBack_t eventcb;
  RtspDataCallBack_t datacb;
  void* user_data;

  int rtspfd;
  int udpfd[4];
  struct sockaddr_in serveraddr;  // the RTSP server's address (UDP packets go there)

  int cseq;
  char useragent[64];
  char realm[kDigestTextMax + 1];
  char nonce[kDigestTextMax + 1];
  bool noauth;
  bool authrefused;
  uint16_t clientport[4];
  uint16_t serverport[4];
  std::string session;
  std::vector<uint8_t> pending;  // bytes that arrived behind the PLAY reply

  int pipefd[2];
  pthread_t streamthread, cbthread;
  bool streamstarted, cbstarted;
  std::atomic<int> streamrun{0};
  std::atomic<int> cbrun{0};
  std::atomic<int> savestream{0};
  std::atomic<int> prttime{0};
  // A stop from inside one of the session's own callbacks: no callback follows it, and the rest of
  // the stop runs on a thread of its own. Each thread notes its own id as it starts.
  std::atomic<int> quiet{0};
  std::mutex streamcbmu;  // held around the stream thread's callbacks
  std::mutex datacbmu;    // held around the callback thread's data callbacks
  pthread_t streamself, cbself;
  std::atomic<bool> streamselfset{false}, cbselfset{false};
  int iframeseen;
  bool slotsheld;
  slot_ring_ vring, aring;

  uint32_t ssrc[2];
  rtp_info_ rtpinfo[2];
  bool firstvideo;
  uint16_t vnextseq;
  bool h264;
  bool mpeg4;

  sdp_mediainfo_ media[2];  // video, audio
};

// Request sequence and TEARDOWN. The sequence returns 1, or the failed step's result.
int rtspcmds(rtsp_ctx_* ctx);
int rtspOption(rtsp_ctx_* ctx);
int rtspDescribe(rtsp_ctx_* ctx);
int rtspDescribeAuth(rtsp_ctx_* ctx);
int rtspSetup(rtsp_ctx_* ctx);
int rtspPlay(rtsp_ctx_* ctx);
int rtspTearDown(rtsp_ctx_* ctx);
// The Authorization line for one request (empty when it cannot be built).
std::string createAuthenticatorString(rtsp_ctx_* ctx, const char* method, const char* uri);
// One request, one complete reply. > 0 on success (the reply in *reply); 0 when the connection
// closed or the send failed; -2 when no reply came; other negatives on errors.
int rtspproc(rtsp_ctx_* ctx, const std::string& request, rtsp_reply_* reply, bool keeptail);
void sdp_simple_parse(rtsp_ctx_* ctx, const char* text, size_t len);
// Logs one track's SDP fields (when the track's name is set).
void dump_sdpinfo(const sdp_mediainfo_* m);

// RTP side (rtspclient.cpp).
int initrtpinfo(rtsp_ctx_* ctx);
int setcodec(rtsp_ctx_* ctx);
void deal_video_rtp(rtsp_ctx_* ctx, uint8_t* pkt, int len, uint32_t now);
void deal_audio_rtp(rtsp_ctx_* ctx, uint8_t* pkt, int len, uint32_t now);
void deal_rtcp(rtsp_ctx_* ctx, int track, const uint8_t* pkt, int len, uint32_t now);
int rtcp_rr(rtsp_ctx_* ctx, int track, uint32_t sourcessrc);
int rtcp_goodbye(rtsp_ctx_* ctx, int track);
void closeallsocks(rtsp_ctx_* ctx);
void resetstreams(rtsp_ctx_* ctx);

// How a play loop ended: a reconnection after the delay, a reconnection at once, or a stop.
enum loss_ { LOSS_DELAY, LOSS_NOW, LOSS_STOP };
// The play loops of the stream thread, on the connection (and the UDP sockets) of a session that
// has sent PLAY; they read until the connection fails, the data stops or the session is stopped.
loss_ playtcp(rtsp_ctx_* ctx, uint32_t* lastdata);
loss_ playudp(rtsp_ctx_* ctx, uint32_t* lastdata, uint8_t* buf, int buflen);


// Tests shorten the request wait (10 tries of 100 ms) here.
extern std::atomic<int> g_replywait_ms;

}  // namespace rtsp
