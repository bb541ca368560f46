// The RTP depacketiser (RFC 3550 headers, H.264 after RFC 6184), the receive statistics and the
// RTCP receiver report builder of the RTSP client. Packets in, bytes and reports out: no socket,
// no thread, no log (what could not be read is left in the sink; the caller logs).
#include "Funclib/Rtsp/rtpunpack.h"

#include <cstring>

namespace rtsp {

// ---------------------------------------------------------------------------------------------
// RTP parsing and depacketising.

bool rtp_parse(uint8_t* pkt, int len, rtp_header_* out) {
  if (!pkt || len < 12) return false;
  if ((pkt[0] >> 6) != 2) return false;
  int cc = pkt[0] & 0x0f;
  // Two CSRC entries and an extension of one word make 12 + 8 + 4 + 4 = 28 header bytes. The
  // length is checked again at each stage before the next bytes are read.
  int hdr = 12 + 4 * cc;
  if (len < hdr) return false;
  if (pkt[0] & 0x10) {
    if (len < hdr + 4) return false;
    int extwords = (pkt[hdr + 2] << 8) | pkt[hdr + 3];
    hdr += 4 + 4 * extwords;
    if (len < hdr) return false;
  }
  int end = len;
  if (pkt[0] & 0x20) {
    int pad = pkt[len - 1];
    // The last byte counts the padding with itself included, so 0 is invalid. Padding that takes
    // up everything behind the header is accepted and leaves an empty payload.
    if (pad == 0 || pad > len - hdr) return false;
    end -= pad;
  }
  out->marker = pkt[1] >> 7;
  out->pt = pkt[1] & 0x7f;
  out->seq = static_cast<uint16_t>((pkt[2] << 8) | pkt[3]);
  out->ts = (static_cast<uint32_t>(pkt[4]) << 24) | (static_cast<uint32_t>(pkt[5]) << 16) |
            (static_cast<uint32_t>(pkt[6]) << 8) | pkt[7];
  std::memcpy(&out->ssrc, pkt + 8, 4);  // kept as received (network order)
  out->payload = pkt + hdr;
  out->payloadlen = end - hdr;
  return true;
}

// len stays within cap, so the subtraction cannot wrap. overflow sticks: once set, later pieces
// are refused too, and the sink may hold half a NAL unit. The caller has to discard that output,
// which ring_put does by leaving wpos where it was.
bool rtp_sink_put(rtp_sink_* s, const uint8_t* p, size_t n) {
  if (s->overflow || n > s->cap - s->len) {
    s->overflow = true;
    return false;
  }
  std::memcpy(s->buf + s->len, p, n);
  s->len += static_cast<uint32_t>(n);
  return true;
}

namespace {

inline bool sinknal(rtp_sink_* s, uint8_t header, const uint8_t* rest, size_t n) {
  static const uint8_t sc[4] = {0, 0, 0, 1};
  s->naltypes |= 1u << (header & 0x1f);
  return rtp_sink_put(s, sc, 4) && rtp_sink_put(s, &header, 1) && rtp_sink_put(s, rest, n);
}

bool startcode4(const uint8_t* p, int n) { return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

}  // namespace

// A return of 0 means either a packet to ignore or one that did not fit; sink->overflow tells the
// two apart, and ring_put tests that rather than the return value.
int unpackrtph264(const rtp_header_& p, rtp_sink_* sink) {
  const uint8_t* d = p.payload;
  int n = p.payloadlen;
  if (n < 1) return 0;
  int type = d[0] & 0x1f;
  if (type >= 1 && type <= 23) {
    if (startcode4(d, n)) {
      if (n > 4) sink->naltypes |= 1u << (d[4] & 0x1f);
      return rtp_sink_put(sink, d, static_cast<size_t>(n)) ? 1 : 0;
    }
    return sinknal(sink, d[0], d + 1, static_cast<size_t>(n - 1)) ? 1 : 0;
  }
  if (type == 24) {  // STAP-A: 16-bit size, NAL unit, ...
    int i = 1, units = 0;
    while (i + 2 <= n) {
      int sz = (d[i] << 8) | d[i + 1];
      i += 2;
      if (sz == 0) continue;
      // A size that runs past the packet ends the walk, but units already copied are kept and the
      // packet still counts as payload.
      if (i + sz > n) {
        sink->issue = RTP_BAD_STAPA;
        sink->issuea = sz;
        sink->issueb = n - i;
        break;
      }
      if (!sinknal(sink, d[i], d + i + 1, static_cast<size_t>(sz - 1))) return 0;
      i += sz;
      ++units;
    }
    return units > 0 ? 1 : 0;
  }
  if (type == 28 || type == 29) {  // FU-A, FU-B (whose first fragment carries a 16-bit DON)
    int skip = 2 + (type == 29 ? 2 : 0);
    if (n <= skip) return 0;
    const uint8_t fu = d[1];
    if (fu & 0x80) {
      // The NAL header is rebuilt from the top three bits of the indicator and the type in the FU
      // header: 0x7c and 0x85 give 0x60 | 0x05 = 0x65, an IDR slice.
      uint8_t header = static_cast<uint8_t>((d[0] & 0xe0) | (fu & 0x1f));
      return sinknal(sink, header, d + skip, static_cast<size_t>(n - skip)) ? 1 : 0;
    }
    if (type == 29) skip = 2;
    // Later fragments go in bare, because the start fragment has already written the start code
    // and header.
    return rtp_sink_put(sink, d + skip, static_cast<size_t>(n - skip)) ? 1 : 0;
  }
  if (type >= 25 && type <= 27) {
    sink->issue = RTP_INTERLEAVED;
    sink->issuea = type;
    return 0;
  }
  // 0, 30, 31
  if (startcode4(d, n)) return rtp_sink_put(sink, d, static_cast<size_t>(n)) ? 1 : 0;
  sink->issue = RTP_UNDEFINED_NAL;
  sink->issuea = type;
  return 0;
}

int unpackrtpnull(const uint8_t* pkt, int len, rtp_sink_* sink) {
  if (len <= 0) return 0;
  return rtp_sink_put(sink, pkt, static_cast<size_t>(len)) ? 1 : 0;
}

bool h264_isIFrame(const uint8_t* data, size_t len) {
  if (len < 5 || !startcode4(data, static_cast<int>(len))) return false;
  // Walk the NAL units up to the first slice: an IDR slice or parameter sets make a key frame.
  size_t i = 4;
  for (int guard = 0; guard < 64 && i < len; ++guard) {
    // Types outside 1 to 5, 7 and 8, such as SEI (6) or a delimiter (9), decide nothing, so the
    // walk goes on to the next 00 00 01. It gives up after 64 units.
    int t = data[i] & 0x1f;
    if (t == 5 || t == 7 || t == 8) return true;
    if (t >= 1 && t <= 4) return false;
    const uint8_t* next = nullptr;
    for (size_t k = i + 1; k + 3 <= len; ++k) {
      if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) {
        next = data + k + 3;
        break;
      }
    }
    if (!next) return false;
    i = static_cast<size_t>(next - data);
  }
  return false;
}

bool mpeg4_isIFrame(const uint8_t* data, size_t len) { return len >= 5 && data[4] < 0x40; }

// ---------------------------------------------------------------------------------------------
// Statistics and RTCP.

void updateinfo_rtp(rtp_info_* info, uint16_t seq, uint32_t ts, uint32_t arrival_ms, uint32_t clock) {
  if (!info->seqinit) {
    info->seqinit = true;
    info->maxseq = seq;
    info->cycles = 0;
    info->baseseq = static_cast<uint32_t>(static_cast<uint16_t>(seq - 1));
  } else {
    // The 16-bit difference survives the wrap: from 65534 to 3 it is 5, and the smaller number
    // then counts a cycle. Late packets and jumps of 3000 or more leave maxseq alone.
    uint16_t delta = static_cast<uint16_t>(seq - info->maxseq);
    if (delta != 0 && delta < 3000) {
      if (seq < info->maxseq) ++info->cycles;
      info->maxseq = seq;
    }
  }
  // Arrival is converted to the RTP clock so that it can be compared with ts: 40 ms at 90000 Hz
  // are 3600 ticks.
  uint32_t arrival = static_cast<uint32_t>(static_cast<uint64_t>(arrival_ms) * (clock ? clock : 90000) / 1000u);
  uint32_t transit = arrival - ts;
  // The first packet has no earlier transit time to compare with.
  if (info->total > 0) {
    int32_t d = static_cast<int32_t>(transit - info->prevtransit);
    uint32_t ad = static_cast<uint32_t>(d < 0 ? -static_cast<int64_t>(d) : d);
    info->jitter += ad - ((info->jitter + 8) >> 4);
  }
  info->prevtransit = transit;
  ++info->received;
  ++info->total;
}

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Closes a reporting interval, so each call changes the counters. With baseseq 1000, a highest
// number of 1100 and 95 packets received, 100 were expected and 5 lost, and the fraction is 5 *
// 256 / 100 = 12.
void rtcp_build_rr(rtp_info_* info, uint32_t ownssrc, uint32_t sourcessrc, uint32_t now, uint8_t out[60]) {
  uint32_t extmax = (static_cast<uint32_t>(info->cycles) << 16) | info->maxseq;
  // Loss over the interval since the previous report.
  int64_t expected = info->seqinit ? static_cast<int64_t>(static_cast<uint32_t>(extmax - info->baseseq)) : 0;
  int64_t lost = expected - static_cast<int64_t>(info->received);
  // Duplicates can make received exceed expected, which counts as no loss.
  if (lost < 0) lost = 0;
  info->cumlost = (info->cumlost + static_cast<uint32_t>(lost)) & 0xffffff;
  uint32_t fraction = expected > 0 ? static_cast<uint32_t>((lost * 256) / expected) & 0xff : 0;
  info->baseseq = extmax;
  info->received = 0;
  uint32_t dlsr = 0;
  // The delay since the last sender report goes out in units of 1/65536 second: 500 ms become
  // 32768. An srarrival of 0 stands for no report yet.
  if (info->srarrival) dlsr = static_cast<uint32_t>((static_cast<uint64_t>(now - info->srarrival) * 65536u) / 1000u);
  std::memset(out, 0, 60);
  out[0] = 0x81;
  out[1] = 201;
  out[2] = 0;
  out[3] = 7;
  std::memcpy(out + 4, &ownssrc, 4);
  std::memcpy(out + 8, &sourcessrc, 4);
  put32(out + 12, (fraction << 24) | info->cumlost);
  put32(out + 16, extmax);
  put32(out + 20, info->jitter);
  put32(out + 24, info->lsr);
  put32(out + 28, dlsr);
  // The source description follows the 32-byte report: 28 bytes, given as 6 because RTCP lengths
  // count 32-bit words less one. The 17-byte name ends at byte 58 and the zero at 59 closes the
  // item list.
  out[32] = 0x81;
  out[33] = 202;
  out[34] = 0;
  out[35] = 6;
  std::memcpy(out + 36, &ownssrc, 4);
  out[40] = 1;
  out[41] = 17;
  std::memcpy(out + 42, "velmar-rtspclient", 17);
  out[59] = 0;
}

const char* rtp_issue_text(int issue) {
  switch (issue) {
    case RTP_BAD_STAPA: return "unpackrtph264, bad STAP-A size:%d left:%d\n";
    case RTP_INTERLEAVED: return "unpackrtph264, interleaved packet type:%d, ignore\n";
    case RTP_UNDEFINED_NAL: return "undefine nal unit type:%d, ignore\n";
  }
  return nullptr;
}

}  // namespace rtsp
