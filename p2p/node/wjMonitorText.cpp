/*
 * Builds and reads the short texts that monitor and peers exchange. Most readers rest on
 * ParseParam, which splits "name=value" items, and on two number readers: a strict one for session
 * numbers and a lenient one for relay and through values. The writers format into a bounded buffer
 * and let Fits decide, so a text that was cut short is reported as 0 and not used.
 * wjMonitorMakeDataName and wjMonitorDataName are a pair and must keep the same form.
 */
#include "p2p/node/wjMonitorText.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "p2p/transport/wjOML.h"

const char* const kWJMonitorVersion = "1.3.0";

namespace {

// A plain decimal number that fits 32 bits: digits only, at least one.
bool ReadDecimal(const char* s, size_t n, uint32_t* out) {
  // Ten digits are enough for 4294967295 and keep v far from overflowing 64 bits; the range test
  // below then refuses values such as 4294967296.
  if (n == 0 || n > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Leading decimal digits as a number (0 without any), as the relay list reads its numbers.
uint32_t LeadingDecimal(const char* s) {
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + static_cast<uint32_t>(*s - '0');
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

// snprintf returns the length it wanted to write, so n equal to size already means the last
// character was lost to the NUL. Errors (-1) and empty texts fail as well.
bool Fits(int n, uint32_t size) { return n > 0 && static_cast<uint32_t>(n) < size; }

}  // namespace

uint32_t wjMonitorCommand(const char* text, char* command, uint32_t size) {
  if (!text || !command || size == 0) return 0;
  const char* q = std::strchr(text, '?');
  size_t n = q ? static_cast<size_t>(q - text) : std::strlen(text);
  // A command that is too long is refused, not cut, so it cannot pass for a shorter one.
  if (n >= WJ_MON_NAME_SIZE || n >= size) return 0;
  std::memcpy(command, text, n);
  command[n] = 0;
  return 1;
}

const char* wjMonitorParams(const char* text) {
  if (!text) return "";
  const char* q = std::strchr(text, '?');
  return q ? q + 1 : "";
}

// In "type=1&load=20", asking for "load" passes over the first item, then finds a name of 4 in an
// item of 7 and assigns the 2 characters "20". Returns 1 when the name is found; value may be null
// to test for presence only.
uint32_t ParseParam(const char* text, const char* name, char sep, WJ_STRING* value) {
  if (!text || !name) return 0;
  size_t want = std::strlen(name);
  const char* item = text;
  for (;;) {
    const char* end = std::strchr(item, '&');
    size_t len = end ? static_cast<size_t>(end - item) : std::strlen(item);
    const char* s = static_cast<const char*>(std::memchr(item, sep, len));
    size_t nameLen = (s && s != item) ? static_cast<size_t>(s - item) : len;
    if (nameLen == want && std::memcmp(item, name, want) == 0) {
      if (value) {
        if (s && s != item) value->assign(s + 1, static_cast<uint32_t>(len - nameLen - 1));
        else value->assign("");
      }
      return 1;
    }
    // An empty item ends the search, so in "a=1&&b=2" the name b is not found.
    if (!end || len == 0) return 0;
    item = end + 1;
  }
}

uint32_t wjMonitorParseRelay(const char* text, tagWJ_RELAY_INFO_S* out, uint32_t max) {
  if (!text || !out) return 0;
  uint32_t count = 0;
  const char* entry = text;
  while (count < max) {
    const char* end = std::strchr(entry, ';');
    size_t len = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
    if (len < WJ_MON_NAME_SIZE) {
      // ParseParam reads up to a NUL, so each entry gets its own copy; otherwise the last value
      // would run on past the ';'.
      std::string one(entry, len);
      WJ_STRING type, load, addr;
      if (ParseParam(one.c_str(), "load", '=', &load) && ParseParam(one.c_str(), "type", '=', &type) &&
          ParseParam(one.c_str(), "addr", '=', &addr)) {
        tagWJ_RELAY_INFO_S& r = out[count++];
        // The copy of addr below brings no NUL; this zeroing provides it.
        std::memset(&r, 0, sizeof r);
        r.type = LeadingDecimal(type.c_str());
        r.load = LeadingDecimal(load.c_str());
        // The entry is shorter than the field, so its address part fits.
        std::memcpy(r.addr, addr.c_str(), addr.size());
      }
    }
    if (!end) break;
    entry = end + 1;
  }
  return count;
}

uint32_t wjMonitorSessText(uint32_t kind, uint32_t session, const char* data, char* buf, uint32_t size) {
  if (!buf || size == 0) return 0;
  // Stays -1 for an unknown kind or an open reply without data, which then fails in Fits like a
  // text that is too long.
  int n = -1;
  switch (kind) {
    case WJ_SESS_OPEN_CALL: n = std::snprintf(buf, size, "SessOpen?Sess=%u", session); break;
    case WJ_SESS_OPEN_REPLY:
      if (data) n = std::snprintf(buf, size, "SessOpen?Data=%s", data);
      break;
    case WJ_SESS_CLOSE_CALL: n = std::snprintf(buf, size, "SessClose?Sess=%u", session); break;
    case WJ_SESS_CLOSE_REPLY: n = std::snprintf(buf, size, "SessClose?"); break;
    case WJ_SESS_ACTIVE: n = std::snprintf(buf, size, "%s?%s", "Active", ""); break;
    default: break;
  }
  if (!Fits(n, size)) {
    // A cut text is emptied, so a caller who ignores the 0 does not send half a session number.
    buf[0] = 0;
    return 0;
  }
  return static_cast<uint32_t>(n);
}

// "Sess=131079" gives 131079, which is slot 2 with cookie 7. A literal "Sess=0" cannot be told
// from a failure.
uint32_t wjMonitorSessNumber(const char* params) {
  WJ_STRING v;
  uint32_t n = 0;
  if (!ParseParam(params, "Sess", '=', &v) || !ReadDecimal(v.c_str(), v.size(), &n)) return 0;
  return n;
}

// "DAT:65537/131079" gives client 65537 and camera 131079. A lone 0 is accepted but "DAT:01/5" is
// not, and a second slash fails as a non-digit. The outputs are written only on success, and
// either may be null.
uint32_t wjMonitorDataName(const char* name, uint32_t* client, uint32_t* camera) {
  if (!name || std::strncmp(name, "DAT:", 4) != 0) return 0;
  const char* a = name + 4;
  const char* slash = std::strchr(a, '/');
  if (!slash) return 0;
  uint32_t c = 0, m = 0;
  // One spelling per name: no leading zeros.
  size_t an = static_cast<size_t>(slash - a), mn = std::strlen(slash + 1);
  if ((an > 1 && a[0] == '0') || (mn > 1 && slash[1] == '0')) return 0;
  if (!ReadDecimal(a, static_cast<size_t>(slash - a), &c) || !ReadDecimal(slash + 1, std::strlen(slash + 1), &m))
    return 0;
  if (client) *client = c;
  if (camera) *camera = m;
  return 1;
}

uint32_t wjMonitorMakeDataName(uint32_t client, uint32_t camera, char* buf, uint32_t size) {
  if (!buf || size == 0) return 0;
  int n = std::snprintf(buf, size, "DAT:%u/%u", client, camera);
  return Fits(n, size) ? static_cast<uint32_t>(n) : 0;
}

uint32_t wjMonitorInfoText(const char* name, const void* record, uint32_t size, WJ_STRING* out) {
  if (!record || size != sizeof(WJ_PEER_CONN_INFO_S) || !out) return 0;
  WJ_PEER_CONN_INFO_S info;
  // Copied into a local record, so the caller's bytes need no particular alignment.
  std::memcpy(&info, record, sizeof info);
  const WJ_ADDR_S* addrs[6] = {&info.proxy, &info.addrLcl, &info.addrRmt, &info.tunnelLcl, &info.tunnelRmt,
                               &info.privateRmt};
  char text[6][64];
  for (int i = 0; i < 6; ++i)
    if (!wjAddrToReadable(addrs[i], text[i], sizeof text[i])) return 0;
  // Escaping can lengthen the name, so whether the whole text fits is known only after formatting.
  WJ_STRING escaped = omlEncode(name ? name : "");
  char buf[WJ_MON_INFO_SIZE];
  int n = std::snprintf(buf, sizeof buf,
                        "(%s){(Through){%u}(Proxy){%s}(AddrLcl){%s}(AddrRmt){%s}(TunnelLcl){%s}(TunnelRmt){%s}"
                        "(PrivateRmt){%s}}",
                        escaped.c_str(), info.through, text[0], text[1], text[2], text[3], text[4], text[5]);
  if (!Fits(n, sizeof buf)) return 0;
  out->assign(buf, static_cast<uint32_t>(n));
  return 1;
}

// Elements are read one by one and a missing one is no error, so a result of 1 does not mean that
// any output was set. Both helper objects are deleted before returning.
uint32_t ParsePeerInfo(const char* text, uint32_t bRemote, uint32_t* puThrough, WJ_STRING* pAddr, WJ_STRING* pAddr2,
                       uint32_t* pbTunnel) {
  IWJString* doc = wjNewString(text ? text : "");
  if (!doc) return 0;
  IWJOMLParser* p = wjNewOMLParser();
  if (!p) {
    doc->Delete();
    return 0;
  }
  if (const char* v = p->GetContent(doc, ".Through")) {
    if (puThrough) *puThrough = LeadingDecimal(v);
  }
  const char* first = bRemote ? ".AddrRmt" : ".AddrLcl";
  const char* second = bRemote ? ".PrivateRmt" : ".TunnelLcl";
  if (const char* v = p->GetContent(doc, first)) {
    if (pAddr) pAddr->assign(v);
  }
  if (const char* v = p->GetContent(doc, second)) {
    if (pAddr2) pAddr2->assign(v);
  }
  if (bRemote && pbTunnel) {
    *pbTunnel = 1;
    // Either address reading all zeros is enough to clear the flag; a missing one leaves it at 1.
    for (const char* path : {".TunnelRmt", ".TunnelLcl"}) {
      const char* v = p->GetContent(doc, path);
      if (v && std::strcmp(v, "0:0:0:0:0:0") == 0) *pbTunnel = 0;
    }
  }
  p->Delete();
  doc->Delete();
  return 1;
}

uint32_t wjMonitorReportText(uint32_t method, const char* text, WJ_STRING* out) {
  if (!out) return 0;
  char buf[WJ_MON_REPORT_SIZE];
  int n = std::snprintf(buf, sizeof buf, "%u:%s", method, text ? text : "");
  // Method 16 takes 3 characters for "16:", which leaves 1020 for the text.
  if (n < 1 || n > static_cast<int>(sizeof buf) - 1) return 0;
  out->assign(buf, static_cast<uint32_t>(n));
  return 1;
}

uint32_t wjMonitorLoginRecord(const char* user, const char* pass, const char* comment, WJ_PEER_LOGIN_S* out) {
  if (!user || !pass || !out) return 0;
  // Besides clearing old contents, this supplies the NULs after user and password, which are
  // copied without them.
  std::memset(out, 0, sizeof *out);
  size_t u = std::strlen(user), w = std::strlen(pass);
  if (u >= sizeof out->user || w >= sizeof out->password) return 0;
  std::memcpy(out->user, user, u);
  std::memcpy(out->password, pass, w);
  WJ_STRING c = omlEncode(comment ? comment : "");
  int n = std::snprintf(out->param, sizeof out->param, "(Cmmt){%s}(Ver){%s}", c.c_str(), kWJMonitorVersion);
  if (!Fits(n, sizeof out->param)) {
    // User and password are already in the record here, so it is cleared again and a failed call
    // leaves neither behind.
    std::memset(out, 0, sizeof *out);
    return 0;
  }
  return 1;
}
