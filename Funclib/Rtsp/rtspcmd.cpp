#include "Funclib/Rtsp/rtspcmd.h"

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

namespace rtsp {

namespace {
// Receive buffer asked for the video's RTP socket on the UDP transport.
constexpr int kVideoRtpRecvBuffer = 4 << 20;
}  // namespace

std::atomic<int> g_replywait_ms{100};

namespace {

// Case-insensitive search of a needle in [p, end).
const char* findci(const char* p, const char* end, const char* needle) {
  size_t n = std::strlen(needle);
  for (; p + n <= end; ++p)
    if (strncasecmp(p, needle, n) == 0) return p;
  return nullptr;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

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
  if (q == p) return false;
  *out = v;
  if (stop) *stop = q;
  return true;
}

struct static_pt_ {
  const char* name;
  int clock;
  int channels;
};
const static_pt_ kStaticPt[25] = {
    {"PCMU", 8000, 1},  {nullptr, 0, 0},    {"G726-32", 8000, 1}, {"GSM", 8000, 1},    {"G723", 8000, 1},
    {"DVI4", 8000, 1},  {"DVI4", 16000, 1}, {"LPC", 8000, 1},     {"PCMA", 8000, 1},   {"G722", 8000, 1},
    {"L16", 44100, 2},  {"L16", 44100, 1},  {"QCELP", 8000, 1},   {nullptr, 0, 0},     {"MPA", 90000, 1},
    {"G728", 8000, 1},  {"DVI4", 11025, 1}, {"DVI4", 22050, 1},   {"G729", 8000, 1},   {nullptr, 0, 0},
    {nullptr, 0, 0},    {nullptr, 0, 0},    {nullptr, 0, 0},      {nullptr, 0, 0},     {nullptr, 0, 0},
};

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
  const char* end = buf + len;
  const char* hdrend = nullptr;
  size_t seplen = 0;
  for (const char* p = buf; p < end; ++p) {
    if (*p != '\n') continue;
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
  if (!hdrend) return len > maxheaders ? -1 : 0;
  size_t headlen = static_cast<size_t>(hdrend - buf) + seplen;
  if (headlen > maxheaders) return -1;
  size_t body = 0;
  const char* cl = findci(buf, hdrend, "\nContent-Length:");
  if (cl) {
    const char* q = cl + 16;
    while (q < hdrend && (*q == ' ' || *q == '\t')) ++q;
    unsigned long v;
    if (!parseuint(q, hdrend, &v, nullptr) || v > maxbody) return -1;
    body = v;
  }
  if (len < headlen + body) return 0;
  return static_cast<long>(headlen + body);
}

bool rtsp_parse_reply(const char* buf, size_t len, rtsp_reply_* out) {
  long n = rtsp_message_length(buf, len);
  if (n <= 0) return false;
  const char* end = buf + n;
  const char* hdrend = nullptr;
  size_t seplen = 0;
  for (const char* p = buf; p < end; ++p) {
    if (*p != '\n') continue;
    if (p + 1 < end && p[1] == '\n') { hdrend = p + 1; seplen = 1; break; }
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n') { hdrend = p + 1; seplen = 2; break; }
  }
  if (!hdrend) return false;
  out->head.assign(buf, hdrend);
  out->body.assign(hdrend + seplen, end);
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
    if (pos > 0 && eol - pos > n && strncasecmp(head.c_str() + pos, name, n) == 0 && head[pos + n] == ':') {
      *value = trim(head.substr(pos + n + 1, eol - pos - n - 1));
      return true;
    }
    pos = eol + 1;
  }
  return false;
}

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
  if (!hasr) return -1;
  if (!hasn) return -2;
  return 1;
}

int rtsp_transport_port(const std::string& transport, const char* key) {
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
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
};

void skip_scaling_list(bitreader_& br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !br.bad; ++j) {
    if (next != 0) {
      int32_t delta = br.se();
      if (delta < -128 || delta > 127) {  // outside its range: no valid SPS (and no overflow)
        br.bad = true;
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

}  // namespace

bool h264_sps_info(const uint8_t* sps, size_t len, int* width, int* height, int* fps) {
  if (!sps || len < 4 || (sps[0] & 0x1f) != 7) return false;
  bitreader_ br;
  for (size_t i = 1; i < len; ++i) {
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
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !br.bad; ++i)
        if (br.bit()) skip_scaling_list(br, i < 6 ? 16 : 64);
    }
  }
  br.ue();  // log2_max_frame_num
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
  if (br.bad || wmb > 1024 || hmu > 1024) return false;
  uint32_t cropx = (chroma == 1 || chroma == 2) ? 2 : 1;
  uint32_t cropy = (chroma == 1 ? 2 : 1) * (2 - frameonly);
  if (chroma == 0) cropx = 1, cropy = 2 - frameonly;
  long w = static_cast<long>(wmb * 16) - static_cast<long>((cl + cr) * cropx);
  long h = static_cast<long>(hmu * 16 * (2 - frameonly)) - static_cast<long>((ct + cb) * cropy);
  if (w <= 0 || h <= 0) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  if (fps) *fps = 0;
  if (fps && br.bit()) {  // VUI
    if (br.bit()) {       // aspect ratio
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
        uint32_t f = static_cast<uint32_t>((static_cast<uint64_t>(scale) + units) / (2ull * units));
        if (f > 0 && f <= 240) *fps = static_cast<int>(f);
      }
    }
    if (br.bad) *fps = 0;
  }
  return true;
}

namespace {

// One media section's own attributes.
void parsesub(const char* p, const char* end, sdp_mediainfo_* m) {
  // m=<media> <port> <proto> <fmt> ...
  const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  std::string mline(p, eol ? eol : end);
  {
    int a = -1;
    char proto[64];
    char media[16];
    if (std::sscanf(mline.c_str(), "m=%15s %*d %63s %d", media, proto, &a) == 3 ||
        std::sscanf(mline.c_str(), "m=%15s %*d/%*d %63s %d", media, proto, &a) == 3)
      m->pt = a;
    else
      m->pt = -1;
  }
  bool gotrtpmap = false;
  std::string sprop;
  const char* line = eol ? eol + 1 : end;
  while (line < end) {
    const char* le = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!le) le = end;
    std::string l(line, le);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    line = le + 1;
    if (l.compare(0, 5, "b=AS:") == 0) {
      m->bitrate = std::atoi(l.c_str() + 5);
    } else if (l.compare(0, 9, "a=rtpmap:") == 0) {
      unsigned pt = 0, clock = 0, ch = 0;
      char codec[32] = {0};
      int n = std::sscanf(l.c_str() + 9, " %u %31[^/]/%u/%u", &pt, codec, &clock, &ch);
      if (n < 2) {
        loge("sdp_parse, a=rtpmap: fail\n");
        continue;
      }
      // The map of the section's first format, or the first map when the formats do not say.
      if (gotrtpmap && static_cast<int>(pt) != m->pt) continue;
      bool exact = m->pt < 0 || static_cast<int>(pt) == m->pt;
      copytext(m->codec, sizeof m->codec, codec);
      m->clockrate = n >= 3 ? static_cast<int>(clock) : 0;
      m->channels = n >= 4 ? static_cast<int>(ch) : 1;  // an omitted count means one channel
      if (exact) {
        m->pt = static_cast<int>(pt);
        gotrtpmap = true;
      }
    } else if (l.compare(0, 7, "a=fmtp:") == 0) {
      const char* q = l.c_str() + 7;
      while (*q && *q != ' ') ++q;
      std::string params(q);
      size_t i = 0;
      while (i < params.size()) {
        size_t semi = params.find(';', i);
        if (semi == std::string::npos) semi = params.size();
        std::string kv = trim(params.substr(i, semi - i));
        i = semi + 1;
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(kv.substr(0, eq)), val = trim(kv.substr(eq + 1));
        if (strcasecmp(key.c_str(), "config") == 0) {
          bool ok = val.size() % 2 == 0 && !val.empty() && val.size() <= 512;
          for (size_t k = 0; ok && k < val.size(); ++k) ok = hexval(val[k]) >= 0;
          if (ok) {
            m->configlen = static_cast<int>(val.size() / 2);
            for (int k = 0; k < m->configlen; ++k)
              m->config[k] = static_cast<unsigned char>(hexval(val[2 * k]) * 16 + hexval(val[2 * k + 1]));
          } else {
            loge("sdp_parse, a=rtpmap:xx;config=fail\n");
          }
        } else if (strcasecmp(key.c_str(), "sprop-parameter-sets") == 0) {
          sprop = val;
        }
      }
    } else if (l.compare(0, 15, "a=x-dimensions:") == 0) {
      int w = 0, h = 0;
      if (std::sscanf(l.c_str() + 15, "%d,%d", &w, &h) == 2) {
        m->width = w;
        m->height = h;
      } else {
        loge("sdp_parse, a=x-dimensions:fail\n");
      }
    } else if (l.compare(0, 14, "a=x-framerate:") == 0) {
      int f = 0;
      if (std::sscanf(l.c_str() + 14, " %d", &f) == 1) m->framerate = f;
      else loge("sdp_parse, a=x-framerate:fail\n");
    } else if (l.compare(0, 12, "a=framerate:") == 0) {
      double f = 0;
      if (m->framerate == 0 && std::sscanf(l.c_str() + 12, " %lf", &f) == 1 && f > 0 && f < 1000)
        m->framerate = static_cast<int>(f + 0.5);
    } else if (l.compare(0, 10, "a=control:") == 0) {
      copytext(m->control, sizeof m->control, trim(l.substr(10)));
    }
  }
  // Standard H.264 servers give the parameter sets as sprop-parameter-sets: the configuration
  // (start-code form) and, without the non-standard dimensions, the picture size come from them.
  if (!sprop.empty() && m->configlen == 0) {
    size_t i = 0;
    int len = 0;
    bool ok = true;
    while (i <= sprop.size() && ok) {
      size_t comma = sprop.find(',', i);
      if (comma == std::string::npos) comma = sprop.size();
      std::vector<uint8_t> nal;
      if (!base64_decode(sprop.c_str() + i, comma - i, &nal)) ok = false;
      if (ok && !nal.empty()) {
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
    if (ok) m->configlen = len;
    else loge("sdp_parse, sprop-parameter-sets fail\n");
  }
}

}  // namespace

void sdp_parse(const char* sdp, size_t len, sdp_mediainfo_* video, sdp_mediainfo_* audio) {
  std::memset(video, 0, sizeof *video);
  std::memset(audio, 0, sizeof *audio);
  const char* end = sdp + len;
  // Section boundaries: every "m=" at the start of a line.
  std::vector<const char*> starts;
  for (const char* p = sdp; p + 1 < end; ++p) {
    if ((p == sdp || p[-1] == '\n') && p[0] == 'm' && p[1] == '=') starts.push_back(p);
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    const char* s = starts[i];
    const char* e = i + 1 < starts.size() ? starts[i + 1] : end;
    if (!video->name[0] && e - s >= 7 && std::strncmp(s, "m=video", 7) == 0) {
      std::strcpy(video->name, "video");
      parsesub(s, e, video);
    } else if (!audio->name[0] && e - s >= 7 && std::strncmp(s, "m=audio", 7) == 0) {
      std::strcpy(audio->name, "audio");
      parsesub(s, e, audio);
    }
  }
}

void sdp_build_avparam(const sdp_mediainfo_& v, const sdp_mediainfo_& a, __STREAM_AV_PARAM* out) {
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
    int n = v.configlen > 0 && v.configlen <= 256 ? v.configlen : 0;
    std::memcpy(out->videoParam.config, v.config, static_cast<size_t>(n));
    out->videoParam.configLen = n;
  }
  if (out->bHaveAudio) {
    NetSDK_AUDIO_PARAM& ap = out->audioParam;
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
      loge("no codec name, and unkown pt:%d\n", a.pt);
      out->bHaveAudio = 0;
    }
  }
}

void sdp_simple_parse(rtsp_ctx_* ctx, const char* text, size_t len) {
  sdp_parse(text, len, &ctx->media[0], &ctx->media[1]);
  sdp_mediainfo_& a = ctx->media[1];
  // The audio clock for the receive statistics (the static table when no map was given).
  if (a.name[0] && a.clockrate == 0 && a.pt >= 0 && a.pt <= 24 && kStaticPt[a.pt].name) a.clockrate = kStaticPt[a.pt].clock;
  __STREAM_AV_PARAM* rec = new __STREAM_AV_PARAM;
  sdp_build_avparam(ctx->media[0], ctx->media[1], rec);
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
    orv::LogLine("createAuthenticatorString param fail:%d,%d, %d\n", ctx ? 0 : 1, (ctx && ctx->nonce[0]) ? 0 : 1,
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
    orv::LogLine("createResponseString return fail");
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
  if (rtsp_header(r.head, "Content-Base", &cb) && cb.compare(0, 7, "rtsp://") == 0) copytext(ctx->baseurl, sizeof ctx->baseurl, cb);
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
