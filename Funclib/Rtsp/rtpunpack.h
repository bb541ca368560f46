// The RTP depacketiser, the receive statistics and the RTCP receiver report builder of the RTSP
// client: packets in, bytes and reports out. No socket, no thread, no log sink: what a packet
// could not give is left in the sink, the caller logs.
#pragma once
#include <cstddef>
#include <cstdint>

namespace rtsp {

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

// What the depacketiser could not take from a packet (left in the sink for the caller to log).
enum rtp_issue_ { RTP_NO_ISSUE, RTP_BAD_STAPA, RTP_INTERLEAVED, RTP_UNDEFINED_NAL };
// The client's log line for an issue, a format taking the sink's issuea (and issueb); null for none.
const char* rtp_issue_text(int issue);

// Where depacketised bytes go (a frame-pool slot or any buffer).
struct rtp_sink_ {
  uint8_t* buf;
  uint32_t cap;
  uint32_t len;
  bool overflow;
  uint32_t naltypes;  // bit n set when a NAL unit of type n started in this sink
  int issue;          // rtp_issue_ of the last packet put, with its values
  int issuea, issueb;
};
// Appends bytes; false (and overflow set) when they do not fit.
bool rtp_sink_put(rtp_sink_* s, const uint8_t* p, size_t n);
// H.264 (RFC 6184): single NAL units, STAP-A split into start-code units, FU-A and FU-B.
// 1 when the packet yielded payload, 0 when it is to be ignored.
int unpackrtph264(const rtp_header_& p, rtp_sink_* sink);
// Pass-through: the whole packet is the output.
int unpackrtpnull(const uint8_t* pkt, int len, rtp_sink_* sink);
bool h264_isIFrame(const uint8_t* data, size_t len);
bool mpeg4_isIFrame(const uint8_t* data, size_t len);

// Receive statistics of one track (RFC 3550, appendix A).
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
// Counts one received packet (its sequence number, RTP time and arrival in milliseconds).
void updateinfo_rtp(rtp_info_* info, uint16_t seq, uint32_t ts, uint32_t arrival_ms, uint32_t clock);
// Builds the 60-byte receiver report with source description (and updates the loss counts).
void rtcp_build_rr(rtp_info_* info, uint32_t ownssrc, uint32_t sourcessrc, uint32_t now, uint8_t out[60]);

}  // namespace rtsp
