// Pure parsers of the RTSP client: RTSP messages and their headers, Digest challenges, SDP and
// the H.264 sequence parameter set. No socket, no thread, no log sink: they return what they
// found (and what they could not read), the caller logs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Funclib/FuncDefine.h"

namespace rtsp {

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

// What the SDP parser could not read.
enum sdp_issue_ { SDP_BAD_RTPMAP, SDP_BAD_CONFIG, SDP_BAD_DIMENSIONS, SDP_BAD_FRAMERATE, SDP_BAD_SPROP };
// The client's log line for an issue.
const char* sdp_issue_text(sdp_issue_ issue);
// Parses an SDP: the first video and the first audio section, each from its own attributes.
// Returns what it could not read, in the order met.
std::vector<sdp_issue_> sdp_parse(const char* sdp, size_t len, sdp_mediainfo_* video, sdp_mediainfo_* audio);
// Builds the stream description from the two tracks. false when an audio section has neither a
// codec name nor a known static payload type: its audio is left out (has-audio 0).
bool sdp_build_avparam(const sdp_mediainfo_& video, const sdp_mediainfo_& audio, __STREAM_AV_PARAM* out);
// The clock rate of a static payload type (0..24), 0 when it has none.
int sdp_static_clock(int pt);
// Width, height and (when the SPS carries timing) frame rate from an H.264 SPS NAL unit (its
// header byte included, emulation prevention in place). false when it cannot be read.
bool h264_sps_info(const uint8_t* sps, size_t len, int* width, int* height, int* fps);
// RFC 4648 base64; false on a bad character.
bool base64_decode(const char* text, size_t len, std::vector<uint8_t>* out);

}  // namespace rtsp
