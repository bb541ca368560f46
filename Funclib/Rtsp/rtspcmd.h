// The RTSP side of a client session: the session context, the request sequence (OPTIONS,
// DESCRIBE, Digest-authenticated DESCRIBE, SETUP, PLAY, TEARDOWN), reply reading, the SDP parser
// and the RTP/RTCP handling the sequence prepares. The parsers are pure (bytes in, records out).
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/Rtsp/mem.h"
#include "Funclib/Rtsp/rtspclient.h"

namespace rtsp {

// ---------------------------------------------------------------------------------------------
// Pure parsers.

struct sdp_mediainfo_ {
  char name[8];        // "video" / "audio" when the section was found
  char codec[32];
  int pt;
  int height;
  int width;
  int framerate;
  int bitrate;         // b=AS (kbit/s)
  int clockrate;
  int channels;
  char control[256];
  unsigned char config[256];
  int configlen;
};

// A reply (or any RTSP message) in a buffer. Returns the length of the complete message (status
// line, headers, the blank line and the announced body), 0 while it is incomplete, or -1 when it
// can never become a valid message (headers over the limit, bad Content-Length).
long rtsp_message_length(const char* buf, size_t len, size_t maxheaders = 16384, size_t maxbody = 65536);

struct rtsp_reply_ {
  int status = 0;          // the status code; 0 when the status line is not "RTSP/x.y code ..."
  std::string head;        // status line and headers
  std::string body;
};
// Splits a complete message; false when it is not a reply.
bool rtsp_parse_reply(const char* buf, size_t len, rtsp_reply_* out);
// The value of a header (case-insensitive name, the first occurrence, white space trimmed).
bool rtsp_header(const std::string& head, const char* name, std::string* value);
// Session header value without its parameters (";timeout=...").
std::string rtsp_session_id(const std::string& value);
// A Digest challenge among the WWW-Authenticate headers: realm and nonce (each at most
// kDigestTextMax characters, else not taken), the stale flag. 1 when both were found; -1 no realm;
// -2 no nonce.
constexpr size_t kDigestTextMax = 255;
int rtsp_digest_challenge(const std::string& head, char realm[kDigestTextMax + 1], char nonce[kDigestTextMax + 1],
                          bool* stale);
// "server_port=a-b" / "client_port=a-b" of a Transport header: the first number or -1.
int rtsp_transport_port(const std::string& transport, const char* key);
// The seq= values of RTP-Info, in order (at most 2).
int rtsp_rtpinfo_seqs(const std::string& rtpinfo, uint32_t seqs[2]);

// Parses an SDP: the first video and the first audio section, each from its own attributes.
void sdp_parse(const char* sdp, size_t len, sdp_mediainfo_* video, sdp_mediainfo_* audio);
// Builds the stream description from the two tracks (has-audio 0 when the codec is unknown).
void sdp_build_avparam(const sdp_mediainfo_& video, const sdp_mediainfo_& audio, __STREAM_AV_PARAM* out);
// Width, height and (when the SPS carries timing) frame rate from an H.264 SPS NAL unit (its
// header byte included, emulation prevention in place). false when it cannot be read.
bool h264_sps_info(const uint8_t* sps, size_t len, int* width, int* height, int* fps);
// RFC 4648 base64; false on a bad character.
bool base64_decode(const char* text, size_t len, std::vector<uint8_t>* out);

// ---------------------------------------------------------------------------------------------
// RTP.

struct rtp_header_ {
  uint8_t marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
  uint8_t* payload;
  int payloadlen;
};
// Header of one RTP packet, honouring CSRC list, extension and padding. false when the packet is
// shorter than its header or is no version-2 packet.
bool rtp_parse(uint8_t* pkt, int len, rtp_header_* out);

// Where depacketised bytes go (a frame-pool slot or any buffer).
struct rtp_sink_ {
  uint8_t* buf;
  uint32_t cap;
  uint32_t len;
  bool overflow;
  uint32_t naltypes;  // bit n set when a NAL unit of type n started in this sink
};
// H.264 (RFC 6184): single NAL units, STAP-A split into start-code units, FU-A and FU-B.
// 1 when the packet yielded payload, 0 when it is to be ignored.
int unpackrtph264(const rtp_header_& p, rtp_sink_* sink);
// Pass-through: the whole packet is the output.
int unpackrtpnull(const uint8_t* pkt, int len, rtp_sink_* sink);
bool h264_isIFrame(const uint8_t* data, size_t len);
bool mpeg4_isIFrame(const uint8_t* data, size_t len);

// ---------------------------------------------------------------------------------------------
// Session context.

struct rtp_info_ {
  uint32_t received;
  uint32_t prevts;
  uint32_t cumlost;
  uint32_t prevtransit;
  uint32_t jitter;
  uint16_t maxseq;
  uint16_t cycles;
  uint32_t baseseq;
  uint32_t lsr;
  uint32_t srarrival;
  int64_t lastreport;
  uint32_t reportinterval;
  uint64_t total;
  uint32_t prevmarker;
  uint32_t clockrate;
  bool seqinit;
};

// A slot used as a ring of frame records: records sent to the callback thread stay untouched
// until it has delivered them.
constexpr uint32_t kMaxInflight = 4096;
struct slot_ring_ {
  stream_slot_* slot = nullptr;
  std::atomic<uint64_t> delivered{0};
  uint64_t sent = 0;
  uint32_t starts[kMaxInflight];
  bool dropping = false;  // the frame under construction is being dropped
};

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
// Builds the 60-byte receiver report with source description (and updates the loss counts).
void rtcp_build_rr(rtp_info_* info, uint32_t ownssrc, uint32_t sourcessrc, uint32_t now, uint8_t out[60]);
void closeallsocks(rtsp_ctx_* ctx);
void resetstreams(rtsp_ctx_* ctx);

uint32_t random32(int type);
unsigned simplerand(unsigned n);

// Tests shorten the request wait (10 tries of 100 ms) here.
extern std::atomic<int> g_replywait_ms;

}  // namespace rtsp
