// Pure parsers of the RTSP client: RTSP messages and their headers, Digest challenges, SDP and
// the H.264 sequence parameter set. Bytes in, records out: no socket, no thread, no log (what
// they could not read they return; the caller logs).
#include "Funclib/Rtsp/rtspparse.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rtsp {

namespace {

// Case-insensitive search of a needle in [p, end).
const char* findci(const char* p, const char* end, const char* needle) {
  size_t n = std::strlen(needle);
  // The bound keeps the whole needle inside the range, since the text comes with a length and need
  // not end in a NUL. A needle longer than the range gives nullptr.
  for (; p + n <= end; ++p)
    if (strncasecmp(p, needle, n) == 0) return p;
  return nullptr;
}

// Strips spaces and tabs at both ends, and CR and LF at the tail only, so a header line cut at its
// '\n' also loses its '\r'. A blank string gives an empty one.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

// Cuts the text to fit and always ends it with a NUL: with cap 4, "video" becomes "vid". cap must
// be at least 1, because cap - 1 is unsigned and would wrap at 0.
void copytext(char* dst, size_t cap, const std::string& src) {
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// Parses a non-negative decimal number; false when there are no digits or it overflows.
bool parseuint(const char* p, const char* end, unsigned long* out, const char** stop) {
  unsigned long v = 0;
  const char* q = p;
  while (q < end && *q >= '0' && *q <= '9') {
    v = v * 10 + static_cast<unsigned long>(*q - '0');
    if (v > 0xffffffffUL) return false;
    ++q;
  }
  // No digit at all is a failure, not a zero. On failure *out and *stop stay as they were, so the
  // caller must test the result before using them.
  if (q == p) return false;
  *out = v;
  if (stop) *stop = q;
  return true;
}

// clock is the RTP clock rate in Hz. A null name marks a payload type without an entry here, and
// the lookups test it before they use the other two fields.
struct static_pt_ {
  const char* name;
  int clock;
  int channels;
};
// Indexed by the static RTP payload type, five to a row: type 8 is the fourth entry of the second
// row, PCMA at 8000 Hz with one channel. The order of the entries is therefore part of the data.
const static_pt_ kStaticPt[25] = {
    {"PCMU", 8000, 1},  {nullptr, 0, 0},    {"G726-32", 8000, 1}, {"GSM", 8000, 1},    {"G723", 8000, 1},
    {"DVI4", 8000, 1},  {"DVI4", 16000, 1}, {"LPC", 8000, 1},     {"PCMA", 8000, 1},   {"G722", 8000, 1},
    {"L16", 44100, 2},  {"L16", 44100, 1},  {"QCELP", 8000, 1},   {nullptr, 0, 0},     {"MPA", 90000, 1},
    {"G728", 8000, 1},  {"DVI4", 11025, 1}, {"DVI4", 22050, 1},   {"G729", 8000, 1},   {nullptr, 0, 0},
    {nullptr, 0, 0},    {nullptr, 0, 0},    {nullptr, 0, 0},      {nullptr, 0, 0},     {nullptr, 0, 0},
};

// Gives -1 for a character that is no hexadecimal digit; sdp_config relies on this to check a
// value before it converts it.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages.

long rtsp_message_length(const char* buf, size_t len, size_t maxheaders, size_t maxbody) {
  // Returns the length of the first whole message, 0 while more bytes are needed, or -1 when a
  // limit is broken or the length is unreadable. "RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n" is
  // 38 bytes of head, so the result is 0 until 42 bytes are there, then 42.
  const char* end = buf + len;
  const char* hdrend = nullptr;
  size_t seplen = 0;
  for (const char* p = buf; p < end; ++p) {
    if (*p != '\n') continue;
    // The blank line may be a bare LF or CRLF. hdrend points just behind the newline of the last
    // header line, so the head keeps that newline, and seplen counts the blank line's own bytes.
    if (p + 1 < end && p[1] == '\n') {
      hdrend = p + 1;
      seplen = 1;
      break;
    }
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n') {
      hdrend = p + 1;
      seplen = 2;
      break;
    }
  }
  // Without a blank line the header is unfinished. Once more than maxheaders bytes are there,
  // waiting for more cannot help, so it is an error and not a 0.
  if (!hdrend) return len > maxheaders ? -1 : 0;
  size_t headlen = static_cast<size_t>(hdrend - buf) + seplen;
  if (headlen > maxheaders) return -1;
  size_t body = 0;
  // The leading newline ties the match to the start of a line, so a name that merely ends in
  // "Content-Length:" is not taken. Without the header the body counts as empty.
  const char* cl = findci(buf, hdrend, "\nContent-Length:");
  if (cl) {
    // 16 is the length of the needle, its newline included.
    const char* q = cl + 16;
    while (q < hdrend && (*q == ' ' || *q == '\t')) ++q;
    unsigned long v;
    // The limit is checked before the value enters headlen + body, so a huge length is refused and
    // cannot distort the sum.
    if (!parseuint(q, hdrend, &v, nullptr) || v > maxbody) return -1;
    body = v;
  }
  if (len < headlen + body) return 0;
  return static_cast<long>(headlen + body);
}

bool rtsp_parse_reply(const char* buf, size_t len, rtsp_reply_* out) {
  long n = rtsp_message_length(buf, len);
  // Incomplete (0) and invalid (-1) both end here with *out untouched. A caller that must tell
  // them apart has to ask rtsp_message_length itself.
  if (n <= 0) return false;
  // Only the first message is taken; bytes of buf behind it are ignored here.
  const char* end = buf + n;
  const char* hdrend = nullptr;
  size_t seplen = 0;
  // Same search for the blank line as in rtsp_message_length, which returns only the total. The
  // two must accept the same line endings, or head and body would be split at another place than
  // the one measured.
  for (const char* p = buf; p < end; ++p) {
    if (*p != '\n') continue;
    if (p + 1 < end && p[1] == '\n') { hdrend = p + 1; seplen = 1; break; }
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n') { hdrend = p + 1; seplen = 2; break; }
  }
  if (!hdrend) return false;
  out->head.assign(buf, hdrend);
  out->body.assign(hdrend + seplen, end);
  // A status line without a code from 100 to 999 still counts as a reply, with status 0. A message
  // that does not start with "RTSP/" returns false, although head and body are already filled.
  out->status = 0;
  if (len >= 5 && std::strncmp(buf, "RTSP/", 5) == 0) {
    const char* sp = static_cast<const char*>(std::memchr(buf, ' ', static_cast<size_t>(hdrend - buf)));
    unsigned long code;
    if (sp && parseuint(sp + 1, hdrend, &code, nullptr) && code >= 100 && code <= 999)
      out->status = static_cast<int>(code);
    return true;
  }
  return false;
}

bool rtsp_header(const std::string& head, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    // pos > 0 skips the status line. The length test comes before head[pos + n] is read and keeps
    // the colon within this line. The colon itself stops "Session" from matching a longer name
    // such as "Session-Id". The first matching line wins.
    if (pos > 0 && eol - pos > n && strncasecmp(head.c_str() + pos, name, n) == 0 && head[pos + n] == ':') {
      *value = trim(head.substr(pos + n + 1, eol - pos - n - 1));
      return true;
    }
    pos = eol + 1;
  }
  return false;
}

// Drops the parameters behind the identifier: "12345678;timeout=60" gives "12345678". Without a
// semicolon the whole value is the identifier.
std::string rtsp_session_id(const std::string& value) {
  size_t semi = value.find(';');
  return trim(semi == std::string::npos ? value : value.substr(0, semi));
}

int rtsp_digest_challenge(const std::string& head, char realm[kDigestTextMax + 1], char nonce[kDigestTextMax + 1],
                          bool* stale) {
  // Every WWW-Authenticate line; the Digest one wins.
  size_t pos = 0;
  std::string chal;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(pos, eol - pos);
    // 17 is the length of "WWW-Authenticate:". A server may offer several schemes on separate
    // lines, so a Basic line is passed over and the search goes on.
    if (line.size() > 17 && strncasecmp(line.c_str(), "WWW-Authenticate:", 17) == 0) {
      std::string v = trim(line.substr(17));
      if (v.size() >= 6 && strncasecmp(v.c_str(), "Digest", 6) == 0) {
        chal = v.substr(6);
        break;
      }
    }
    pos = eol + 1;
  }
  if (stale) *stale = false;
  if (chal.empty()) return -1;
  // Looks one parameter up by walking the challenge from its start, so their order does not
  // matter. In ' realm="cam, 1", nonce="ab"' the quoted value is taken up to its closing quote, so
  // the comma inside it does not split it. An unclosed quote ends the search with false.
  auto param = [&](const char* key, std::string* out) -> bool {
    size_t k = std::strlen(key);
    size_t i = 0;
    while (i < chal.size()) {
      while (i < chal.size() && (chal[i] == ' ' || chal[i] == ',' || chal[i] == '\t')) ++i;
      size_t eq = chal.find('=', i);
      if (eq == std::string::npos) return false;
      std::string name = trim(chal.substr(i, eq - i));
      size_t v = eq + 1;
      std::string val;
      if (v < chal.size() && chal[v] == '"') {
        size_t close = chal.find('"', v + 1);
        if (close == std::string::npos) return false;
        val = chal.substr(v + 1, close - v - 1);
        i = close + 1;
      } else {
        size_t comma = chal.find(',', v);
        if (comma == std::string::npos) comma = chal.size();
        val = trim(chal.substr(v, comma - v));
        i = comma;
      }
      // The whole name must match, so "nonce" does not pick up "cnonce".
      if (name.size() == k && strncasecmp(name.c_str(), key, k) == 0) {
        *out = val;
        return true;
      }
    }
    return false;
  };
  std::string r, n, s;
  bool hasr = param("realm", &r), hasn = param("nonce", &n);
  // Cameras give nonces of 40 characters and more: long texts are taken up to a sane bound.
  if (hasr && r.size() <= kDigestTextMax) copytext(realm, kDigestTextMax + 1, r);
  if (hasn && n.size() <= kDigestTextMax) copytext(nonce, kDigestTextMax + 1, n);
  if (stale && param("stale", &s)) *stale = strcasecmp(s.c_str(), "true") == 0;
  // -1 means no Digest challenge or no realm, -2 a realm but no nonce, 1 both present.
  if (!hasr) return -1;
  if (!hasn) return -2;
  return 1;
}

int rtsp_transport_port(const std::string& transport, const char* key) {
  // key has to include its "=", because the digits must follow it directly. With key
  // "server_port=" the text "server_port=6970-6971" gives 6970: parsing stops at the dash. A
  // missing key, no digits or a value above 65535 gives -1.
  size_t p = transport.find(key);
  if (p == std::string::npos) return -1;
  const char* s = transport.c_str() + p + std::strlen(key);
  unsigned long v;
  if (!parseuint(s, transport.c_str() + transport.size(), &v, nullptr) || v > 65535) return -1;
  return static_cast<int>(v);
}

int rtsp_rtpinfo_seqs(const std::string& rtpinfo, uint32_t seqs[2]) {
  int n = 0;
  size_t p = 0;
  // Takes the numbers in order of appearance, whatever stream they belong to, and returns how many
  // it wrote (0 to 2). Slots beyond that count are left alone, and a "seq=" without a readable
  // number takes no slot.
  while (n < 2 && (p = rtpinfo.find("seq=", p)) != std::string::npos) {
    p += 4;
    unsigned long v;
    if (parseuint(rtpinfo.c_str() + p, rtpinfo.c_str() + rtpinfo.size(), &v, nullptr)) seqs[n++] = static_cast<uint32_t>(v & 0xffff);
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// SDP.

bool base64_decode(const char* text, size_t len, std::vector<uint8_t>* out) {
  // Accepts the standard and the URL alphabet. '=' ends the text, any other foreign character
  // fails, and *out may then hold a part of the data. "Z0I=" gives 25, 52 and 8: after 12 bits the
  // byte 0x67 comes out, after the next 6 the byte 0x42, and the 2 bits left over are dropped.
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else return false;
    // Old bits run out at the top of acc, which does no harm: fewer than 8 bits are pending before
    // each step, and the cast below keeps just the byte wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return true;
}

namespace {

// Reads bits from the most significant end. Reading past the end returns 0 and sets bad, which
// stays set, so a parser can read several fields in a row and test bad once before it uses them.
struct bitreader_ {
  std::vector<uint8_t> d;  // without emulation prevention bytes
  size_t pos = 0;          // in bits
  bool bad = false;
  uint32_t bit() {
    if (pos >= d.size() * 8) {
      bad = true;
      return 0;
    }
    uint32_t b = (d[pos / 8] >> (7 - pos % 8)) & 1u;
    ++pos;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n--) v = (v << 1) | bit();
    return v;
  }
  // Unsigned Exp-Golomb code: count the zeros before the first 1, then read as many bits more.
  // 00101 has two zeros, then 01, so the value is 3 + 1 = 4. More than 31 zeros is refused, which
  // keeps the shift and the sum within 32 bits.
  uint32_t ue() {
    int zeros = 0;
    while (!bad && bit() == 0) {
      if (++zeros > 31) {
        bad = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return ((1u << zeros) - 1) + bits(zeros);
  }
  // Signed form of the same code: 1, 2, 3, 4 stand for 1, -1, 2, -2.
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
};

// Scaling lists have no length field, so the list must be decoded to find where it ends; its
// values are dropped. Once next is 0 the remaining entries take no bits from the stream.
void skip_scaling_list(bitreader_& br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !br.bad; ++j) {
    if (next != 0) {
      int32_t delta = br.se();
      if (delta < -128 || delta > 127) {  // outside its range: no valid SPS (and no overflow)
        br.bad = true;
        return;
      }
      // last lies in 0..255 and delta is at least -128, so the sum is positive and the remainder
      // stays in 0..255.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

}  // namespace

bool h264_sps_info(const uint8_t* sps, size_t len, int* width, int* height, int* fps) {
  // The low five bits of the first byte are the NAL unit type; 7 is a sequence parameter set. The
  // data must start at that byte, without a start code.
  if (!sps || len < 4 || (sps[0] & 0x1f) != 7) return false;
  bitreader_ br;
  for (size_t i = 1; i < len; ++i) {
    // The encoder puts a 3 behind two zero bytes so that no start code appears in the data: 00 00
    // 03 01 is read as 00 00 01. Left in, the extra byte would shift each later field by eight
    // bits.
    if (i + 2 < len && sps[i] == 0 && sps[i + 1] == 0 && sps[i + 2] == 3) {
      br.d.push_back(0);
      br.d.push_back(0);
      i += 2;
      continue;
    }
    br.d.push_back(sps[i]);
  }
  uint32_t profile = br.bits(8);
  br.bits(16);  // constraint flags, level
  br.ue();      // sps id
  // 4:2:0 is what the standard assumes for profiles that do not carry the chroma format. The
  // profiles listed below carry it, along with bit depths and scaling lists, and those fields must
  // be read to reach the picture size.
  uint32_t chroma = 1;
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    chroma = br.ue();
    if (chroma > 3) return false;
    if (chroma == 3) br.bit();
    br.ue();
    br.ue();
    br.bit();
    if (br.bit()) {
      // The first six lists have 16 entries and the others 64; 4:4:4 has twelve lists instead of
      // eight. Each has a flag of its own saying whether it is present.
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !br.bad; ++i)
        if (br.bit()) skip_scaling_list(br, i < 6 ? 16 : 64);
    }
  }
  br.ue();  // log2_max_frame_num
  // The order count type decides which fields follow: type 0 has one, type 1 has a flag, two
  // offsets and a counted list, type 2 has none. Other values are invalid.
  uint32_t poctype = br.ue();
  if (poctype == 0) {
    br.ue();
  } else if (poctype == 1) {
    br.bit();
    br.se();
    br.se();
    uint32_t n = br.ue();
    if (n > 255) return false;
    for (uint32_t i = 0; i < n && !br.bad; ++i) br.se();
  } else if (poctype != 2) {
    return false;
  }
  br.ue();  // max_num_ref_frames
  br.bit();
  // Sizes are stored minus one and in 16-pixel units; the width comes first in the stream, and the
  // two initialisers run in that order.
  uint32_t wmb = br.ue() + 1, hmu = br.ue() + 1;
  uint32_t frameonly = br.bit();
  if (!frameonly) br.bit();
  br.bit();
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (br.bit()) {
    cl = br.ue();
    cr = br.ue();
    ct = br.ue();
    cb = br.ue();
  }
  // bad is tested here, before the fields are used. 1024 units are 16384 pixels, which also keeps
  // the products below small.
  if (br.bad || wmb > 1024 || hmu > 1024) return false;
  uint32_t cropx = (chroma == 1 || chroma == 2) ? 2 : 1;
  uint32_t cropy = (chroma == 1 ? 2 : 1) * (2 - frameonly);
  if (chroma == 0) cropx = 1, cropy = 2 - frameonly;
  // Without frame-only coding the height counts field units, hence the factor 2 - frameonly.
  // 1920x1080: 120 units give 1920 and 68 give 1088; a bottom crop of 4 in steps of 2 takes off 8
  // and leaves 1080.
  long w = static_cast<long>(wmb * 16) - static_cast<long>((cl + cr) * cropx);
  long h = static_cast<long>(hmu * 16 * (2 - frameonly)) - static_cast<long>((ct + cb) * cropy);
  if (w <= 0 || h <= 0) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  // The picture size is already stored at this point, so a damaged or cut-off VUI part costs only
  // the frame rate: *fps goes back to 0 and the result stays true.
  if (fps) *fps = 0;
  if (fps && br.bit()) {  // VUI
    if (br.bit()) {       // aspect ratio
      // 255 means that the ratio is written out, as two 16-bit numbers.
      if (br.bits(8) == 255) br.bits(32);
    }
    if (br.bit()) br.bit();  // overscan
    if (br.bit()) {          // video signal type
      br.bits(4);
      if (br.bit()) br.bits(24);
    }
    if (br.bit()) {  // chroma location
      br.ue();
      br.ue();
    }
    if (br.bit()) {  // timing
      uint32_t units = br.bits(32), scale = br.bits(32);
      if (!br.bad && units > 0) {
        // Two ticks make one frame, and adding units rounds to the nearest whole number: units
        // 1001 and scale 60000 give 61001 / 2002 = 30. The 64-bit arithmetic keeps the sum from
        // overflowing. Results of 0 or above 240 leave the rate unknown (0).
        uint32_t f = static_cast<uint32_t>((static_cast<uint64_t>(scale) + units) / (2ull * units));
        if (f > 0 && f <= 240) *fps = static_cast<int>(f);
      }
    }
    if (br.bad) *fps = 0;
  }
  return true;
}

namespace {

using sdp_issues_ = std::vector<sdp_issue_>;

// The payload type of the section's m= line: its first format, -1 when the line has none.
int sdp_mline_pt(const std::string& mline) {
  int a = -1;
  char proto[64];
  char media[16];
  // The second pattern takes a port with a port count, as in "m=video 5000/2 RTP/AVP 96"; the
  // first stops there after two conversions, with a still -1. Skipped fields (%*d) do not count
  // towards the 3.
  if (std::sscanf(mline.c_str(), "m=%15s %*d %63s %d", media, proto, &a) == 3 ||
      std::sscanf(mline.c_str(), "m=%15s %*d/%*d %63s %d", media, proto, &a) == 3)
    return a;
  return -1;
}

// a=rtpmap: the map of the section's first format, or the first map when the formats do not say.
void sdp_rtpmap(const std::string& l, sdp_mediainfo_* m, bool* gotrtpmap, sdp_issues_* issues) {
  unsigned pt = 0, clock = 0, ch = 0;
  char codec[32] = {0};
  int n = std::sscanf(l.c_str() + 9, " %u %31[^/]/%u/%u", &pt, codec, &clock, &ch);
  if (n < 2) {
    issues->push_back(SDP_BAD_RTPMAP);
    return;
  }
  // Once the map of the section's own format is stored, maps of other formats are ignored. Before
  // that they are stored provisionally: with m->pt 96, a map for 97 is overwritten when the one
  // for 96 arrives.
  if (*gotrtpmap && static_cast<int>(pt) != m->pt) return;
  bool exact = m->pt < 0 || static_cast<int>(pt) == m->pt;
  copytext(m->codec, sizeof m->codec, codec);
  m->clockrate = n >= 3 ? static_cast<int>(clock) : 0;
  m->channels = n >= 4 ? static_cast<int>(ch) : 1;  // an omitted count means one channel
  if (exact) {
    m->pt = static_cast<int>(pt);
    *gotrtpmap = true;
  }
}

// fmtp config=: the codec configuration in hexadecimal.
void sdp_config(const std::string& val, sdp_mediainfo_* m, sdp_issues_* issues) {
  // The whole value is checked before anything is stored, so a bad one leaves the earlier
  // configuration alone. 512 digits are 256 bytes, the most that sdp_build_avparam passes on.
  // "1408" gives the bytes 0x14 0x08 and configlen 2.
  bool ok = val.size() % 2 == 0 && !val.empty() && val.size() <= 512;
  for (size_t k = 0; ok && k < val.size(); ++k) ok = hexval(val[k]) >= 0;
  if (!ok) {
    issues->push_back(SDP_BAD_CONFIG);
    return;
  }
  m->configlen = static_cast<int>(val.size() / 2);
  for (int k = 0; k < m->configlen; ++k)
    m->config[k] = static_cast<unsigned char>(hexval(val[2 * k]) * 16 + hexval(val[2 * k + 1]));
}

// a=fmtp: its config (taken at once) and sprop-parameter-sets (kept for the end of the section).
void sdp_fmtp(const std::string& l, sdp_mediainfo_* m, std::string* sprop, sdp_issues_* issues) {
  const char* q = l.c_str() + 7;
  while (*q && *q != ' ') ++q;
  std::string params(q);
  size_t i = 0;
  while (i < params.size()) {
    size_t semi = params.find(';', i);
    if (semi == std::string::npos) semi = params.size();
    std::string kv = trim(params.substr(i, semi - i));
    i = semi + 1;
    // Splits at the first '=' only, so the padding of base64 text stays in the value:
    // "sprop-parameter-sets=Z0I=,aM4=" keeps "Z0I=,aM4=". Items without '=' are skipped.
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(kv.substr(0, eq)), val = trim(kv.substr(eq + 1));
    if (strcasecmp(key.c_str(), "config") == 0)
      sdp_config(val, m, issues);
    else if (strcasecmp(key.c_str(), "sprop-parameter-sets") == 0)
      *sprop = val;
  }
}

// Standard H.264 servers give the parameter sets as sprop-parameter-sets: the configuration
// (start-code form) and, without the non-standard dimensions, the picture size come from them.
void sdp_sprop(const std::string& sprop, sdp_mediainfo_* m, sdp_issues_* issues) {
  size_t i = 0;
  int len = 0;
  bool ok = true;
  while (i <= sprop.size() && ok) {
    size_t comma = sprop.find(',', i);
    if (comma == std::string::npos) comma = sprop.size();
    std::vector<uint8_t> nal;
    if (!base64_decode(sprop.c_str() + i, comma - i, &nal)) ok = false;
    if (ok && !nal.empty()) {
      // The start code is counted too. Sets that do not fit are reported as a failure instead of
      // being cut, as half a parameter set is of no use to a decoder.
      if (len + 4 + static_cast<int>(nal.size()) > static_cast<int>(sizeof m->config)) {
        ok = false;
        break;
      }
      static const uint8_t sc[4] = {0, 0, 0, 1};
      std::memcpy(m->config + len, sc, 4);
      std::memcpy(m->config + len + 4, nal.data(), nal.size());
      len += 4 + static_cast<int>(nal.size());
      if ((nal[0] & 0x1f) == 7) {
        int w = 0, h = 0, f = 0;
        if (h264_sps_info(nal.data(), nal.size(), &w, &h, &f)) {
          // Values from the attribute lines win; the parameter set only fills what is still 0.
          if (m->width == 0 || m->height == 0) {
            m->width = w;
            m->height = h;
          }
          if (m->framerate == 0) m->framerate = f;
        }
      }
    }
    i = comma + 1;
  }
  // configlen is set only when every set was decoded and fitted. Bytes may already have been
  // written to config after a failure, so readers must go by configlen. "Z0I=,aM4=" gives two
  // start codes with two bytes each, so 12.
  if (ok) m->configlen = len;
  else issues->push_back(SDP_BAD_SPROP);
}

// One attribute line of a media section.
void sdp_attribute(const std::string& l, sdp_mediainfo_* m, bool* gotrtpmap, std::string* sprop,
                   sdp_issues_* issues) {
  // compare() cuts its range at the end of the string, so a line shorter than the prefix just
  // fails to match.
  if (l.compare(0, 5, "b=AS:") == 0) {
    m->bitrate = std::atoi(l.c_str() + 5);
  } else if (l.compare(0, 9, "a=rtpmap:") == 0) {
    sdp_rtpmap(l, m, gotrtpmap, issues);
  } else if (l.compare(0, 7, "a=fmtp:") == 0) {
    sdp_fmtp(l, m, sprop, issues);
  } else if (l.compare(0, 15, "a=x-dimensions:") == 0) {
    int w = 0, h = 0;
    if (std::sscanf(l.c_str() + 15, "%d,%d", &w, &h) == 2) {
      m->width = w;
      m->height = h;
    } else {
      issues->push_back(SDP_BAD_DIMENSIONS);
    }
  } else if (l.compare(0, 14, "a=x-framerate:") == 0) {
    int f = 0;
    if (std::sscanf(l.c_str() + 14, " %d", &f) == 1) m->framerate = f;
    else issues->push_back(SDP_BAD_FRAMERATE);
  } else if (l.compare(0, 12, "a=framerate:") == 0) {
    double f = 0;
    // Applies only while no rate is known, whereas a=x-framerate overwrites, so the latter wins in
    // either order. 29.97 is rounded to 30; the upper limit keeps the conversion to int in range.
    if (m->framerate == 0 && std::sscanf(l.c_str() + 12, " %lf", &f) == 1 && f > 0 && f < 1000)
      m->framerate = static_cast<int>(f + 0.5);
  } else if (l.compare(0, 10, "a=control:") == 0) {
    copytext(m->control, sizeof m->control, trim(l.substr(10)));
  }
}

// One media section's own attributes.
void parsesub(const char* p, const char* end, sdp_mediainfo_* m, sdp_issues_* issues) {
  const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  // Must come before the attribute lines, because sdp_rtpmap compares its payload type with m->pt.
  m->pt = sdp_mline_pt(std::string(p, eol ? eol : end));
  bool gotrtpmap = false;
  std::string sprop;
  const char* line = eol ? eol + 1 : end;
  while (line < end) {
    const char* le = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!le) le = end;
    std::string l(line, le);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    line = le + 1;
    sdp_attribute(l, m, &gotrtpmap, &sprop, issues);
  }
  // Waits for the end of the section because an explicit config= and the dimension and frame rate
  // attributes take precedence, and they may stand on any line.
  if (!sprop.empty() && m->configlen == 0) sdp_sprop(sprop, m, issues);
}

}  // namespace

const char* sdp_issue_text(sdp_issue_ issue) {
  switch (issue) {
    case SDP_BAD_RTPMAP: return "sdp_parse, a=rtpmap: fail\n";
    case SDP_BAD_CONFIG: return "sdp_parse, a=rtpmap:xx;config=fail\n";
    case SDP_BAD_DIMENSIONS: return "sdp_parse, a=x-dimensions:fail\n";
    case SDP_BAD_FRAMERATE: return "sdp_parse, a=x-framerate:fail\n";
    case SDP_BAD_SPROP: return "sdp_parse, sprop-parameter-sets fail\n";
  }
  return "sdp_parse, fail\n";
}

// Returns 0 for a type outside the table or without an entry: 8 gives 8000, 96 gives 0.
int sdp_static_clock(int pt) { return pt >= 0 && pt <= 24 && kStaticPt[pt].name ? kStaticPt[pt].clock : 0; }

// Problems are collected and parsing goes on, so a bad attribute does not lose the rest. Both
// records are cleared first, and an empty name afterwards means that the medium was not found.
std::vector<sdp_issue_> sdp_parse(const char* sdp, size_t len, sdp_mediainfo_* video, sdp_mediainfo_* audio) {
  std::vector<sdp_issue_> issues;
  std::memset(video, 0, sizeof *video);
  std::memset(audio, 0, sizeof *audio);
  const char* end = sdp + len;
  // Section boundaries: every "m=" at the start of a line.
  std::vector<const char*> starts;
  for (const char* p = sdp; p + 1 < end; ++p) {
    // Sections of other media are recorded as well, so that their attributes are not read as part
    // of the video or audio before them. Lines ahead of the first "m=" belong to no section and
    // are not parsed.
    if ((p == sdp || p[-1] == '\n') && p[0] == 'm' && p[1] == '=') starts.push_back(p);
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const char* s = starts[i];
    const char* e = i + 1 < starts.size() ? starts[i + 1] : end;
    // The name doubles as the "already found" mark: the first video and the first audio section
    // count, later ones are skipped.
    if (!video->name[0] && e - s >= 7 && std::strncmp(s, "m=video", 7) == 0) {
      std::strcpy(video->name, "video");
      parsesub(s, e, video, &issues);
    } else if (!audio->name[0] && e - s >= 7 && std::strncmp(s, "m=audio", 7) == 0) {
      std::strcpy(audio->name, "audio");
      parsesub(s, e, audio, &issues);
    }
  }
  return issues;
}

bool sdp_build_avparam(const sdp_mediainfo_& v, const sdp_mediainfo_& a, __STREAM_AV_PARAM* out) {
  std::memset(out, 0, sizeof *out);
  std::strcpy(out->tag, "VelmarH264");
  out->bHaveVideo = std::strcmp(v.name, "video") == 0 ? 1 : 0;
  out->bHaveAudio = std::strcmp(a.name, "audio") == 0 ? 1 : 0;
  if (out->bHaveVideo) {
    std::snprintf(out->videoParam.codec, sizeof out->videoParam.codec, "%s", v.codec);
    out->videoParam.width = v.width;
    out->videoParam.height = v.height;
    out->videoParam.framerate = v.framerate;
    out->videoParam.bitrate = v.bitrate;
    // A length outside 1..256 is passed on as no configuration at all.
    int n = v.configlen > 0 && v.configlen <= 256 ? v.configlen : 0;
    std::memcpy(out->videoParam.config, v.config, static_cast<size_t>(n));
    out->videoParam.configLen = n;
  }
  if (out->bHaveAudio) {
    NetSDK_AUDIO_PARAM& ap = out->audioParam;
    // The codec of an rtpmap line comes first. Without one the static payload type decides:
    // "m=audio 0 RTP/AVP 8" alone gives PCMA, 8000 Hz, one channel. Sample size, framerate and
    // bitrate are fixed values here, not taken from the SDP.
    if (a.codec[0]) {
      std::snprintf(ap.codec, sizeof ap.codec, "%s", a.codec);
      ap.samplerate = a.clockrate;
      ap.bitspersample = 16;
      ap.channels = a.channels;
      ap.framerate = 8;
      ap.bitrate = 32000;
    } else if (a.pt >= 0 && a.pt <= 24 && kStaticPt[a.pt].name) {
      std::snprintf(ap.codec, sizeof ap.codec, "%s", kStaticPt[a.pt].name);
      ap.samplerate = kStaticPt[a.pt].clock;
      ap.channels = kStaticPt[a.pt].channels;
      ap.bitspersample = 16;
      ap.framerate = 8;
      ap.bitrate = 64000;
    } else {
      // An audio section whose codec cannot be told is reported as no audio. The result is false,
      // but the video part of *out is already filled and remains usable.
      out->bHaveAudio = 0;
      return false;
    }
  }
  return true;
}

}  // namespace rtsp
