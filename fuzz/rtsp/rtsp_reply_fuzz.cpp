// RTSP replies, their headers, Digest challenges and SDP bodies from outside bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Funclib/Rtsp/rtspparse.h"

// Feeds one input to each parser in turn, with the raw bytes standing in for both header block and
// SDP body until a whole reply parses and supplies its own. Input that is no reply thus still
// reaches the header, Digest and SDP parsers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  using namespace rtsp;
  long n = rtsp_message_length(text, size);
  rtsp_reply_ r;
  std::string head(text, size), body(text, size);
  if (n > 0 && rtsp_parse_reply(text, size, &r)) {
    head = r.head;
    body = r.body;
  }
  std::string v;
  if (rtsp_header(head, "Session", &v)) (void)rtsp_session_id(v);
  if (rtsp_header(head, "Transport", &v)) {
    (void)rtsp_transport_port(v, "server_port=");
    (void)rtsp_transport_port(v, "client_port=");
  }
  uint32_t seqs[2];
  if (rtsp_header(head, "RTP-Info", &v)) (void)rtsp_rtpinfo_seqs(v, seqs);
  // Both start empty so the length check below also holds when no challenge is found; the extra
  // byte is for the terminator.
  char realm[kDigestTextMax + 1] = "", nonce[kDigestTextMax + 1] = "";
  bool stale = false;
  (void)rtsp_digest_challenge(head, realm, nonce, &stale);
  if (std::strlen(realm) > kDigestTextMax || std::strlen(nonce) > kDigestTextMax) __builtin_trap();
  sdp_mediainfo_ video, audio;
  sdp_parse(body.data(), body.size(), &video, &audio);
  // Checked before sdp_build_avparam takes both tracks, so a length outside 0..256 stops the run
  // here.
  if (video.configlen < 0 || video.configlen > 256 || audio.configlen < 0 || audio.configlen > 256) __builtin_trap();
  __STREAM_AV_PARAM rec;
  sdp_build_avparam(video, audio, &rec);
  // The SPS and base64 decoders get the raw input, so they need no valid SDP around it.
  int w, h, f;
  (void)h264_sps_info(data, size, &w, &h, &f);
  std::vector<uint8_t> out;
  (void)base64_decode(text, size, &out);
  return 0;
}
