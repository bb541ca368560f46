// Application records and texts of the peer class, both forms.
#include "p2p/node/wjPeer/wjPeerRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "p2p/transport/wjOML.h"
#include "p2p/transport/wjString.h"

namespace {

const uint32_t kBad = 2;

// A fixed text field that must hold its NUL.
bool Field(const uint8_t* p, uint32_t n, char* out) {
  // The search stays within n bytes, so the strlen below cannot run past the field. Bytes after
  // the NUL are ignored and never reach out.
  if (!std::memchr(p, 0, n)) return false;
  std::memcpy(out, p, std::strlen(reinterpret_cast<const char*>(p)) + 1);
  return true;
}

// A text into a fixed field with its NUL; false when it does not fit (never cut).
bool PutField(uint8_t* p, uint32_t n, const char* s) {
  // The count stops at n, so a result of n means no room for the NUL: 127 characters fit a
  // 128-byte field, 128 do not.
  size_t len = strnlen(s, n);
  if (len >= n) return false;
  // Clears the whole field first, so old bytes of the caller's buffer do not go out behind the
  // text.
  std::memset(p, 0, n);
  std::memcpy(p, s, len);
  return true;
}

// One markup text with its parser, both released through Delete when the reader returns. Either
// may be null; Get then reports every element as missing, so a reader fails as it does on bad
// data.
struct Doc {
  std::unique_ptr<IWJOMLParser, void (*)(IWJOMLParser*)> parser{wjNewOMLParser(), [](IWJOMLParser* p) {
                                                                   if (p) p->Delete();
                                                                 }};
  std::unique_ptr<IWJString, void (*)(IWJString*)> text;
  explicit Doc(const char* s) : text(wjNewString(s), [](IWJString* t) {
                                  if (t) t->Delete();
                                }) {}
  // An element's content of at most max characters; false when missing or longer.
  bool Get(const char* name, uint32_t max, char* out) {
    if (!parser || !text) return false;
    const char* v = parser->GetContent(text.get(), name);
    // max leaves out the NUL, so out must hold max + 1 bytes; callers pass 127 for a 128-byte
    // field.
    if (!v || std::strlen(v) > max) return false;
    std::memcpy(out, v, std::strlen(v) + 1);
    return true;
  }
  // Reads an unsigned decimal. Ten characters are enough for 4294967295. An empty element is
  // refused, and so is trailing text: "12x" stops at the x. A leading minus is refused because
  // strtoul would wrap the value instead of failing.
  bool Number(const char* name, uint32_t* out) {
    char v[16];
    if (!Get(name, 10, v) || !v[0]) return false;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*end || v[0] == '-' || n > 0xFFFFFFFFul) return false;
    *out = static_cast<uint32_t>(n);
    return true;
  }
};

// Null counts as empty text. The encoded characters are copied into the returned string, because
// the object omlEncode returns dies at the end of this statement.
std::string Esc(const char* s) { return omlEncode(s ? s : "").c_str(); }

// max limits the text without its NUL, while size must also hold the NUL: "abc" needs 4 bytes and
// returns 3. Nothing is written on failure.
uint32_t PutText(const std::string& t, uint8_t* buf, uint32_t size, uint32_t max) {
  if (t.size() > max || t.size() + 1 > size) return 0;
  std::memcpy(buf, t.c_str(), t.size() + 1);
  return static_cast<uint32_t>(t.size());
}

}  // namespace

// The size picks the form: 512 bytes are read as binary even with the markup flag set, and size 0
// is a NUL-terminated text only with it. Fields gather in a local record, so *out is untouched on
// failure; the other readers do the same.
uint32_t wjPeerReadLogin(uint32_t markup, const void* data, uint32_t size, WJ_PEER_LOGIN_S* out) {
  if (!data || !out) return kBad;
  WJ_PEER_LOGIN_S r;
  if (size == WJ_PEER_REC_LOGIN) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (!Field(p, 128, r.user) || !Field(p + 128, 128, r.password) || !Field(p + 256, 256, r.param)) return kBad;
  } else if (size == 0 && markup) {
    Doc d(static_cast<const char*>(data));
    if (!d.Get("User", 127, r.user) || !d.Get("Pass", 127, r.password) || !d.Get("Param", 255, r.param))
      return kBad;
  } else {
    return kBad;
  }
  *out = r;
  return 0;
}

uint32_t wjPeerBuildOwnerLogin(uint32_t markup, const WJ_ADDR_S* addr, const WJ_PEER_LOGIN_S* login,
                               const char* client, uint8_t* buf, uint32_t size) {
  if (!addr || !login || !buf) return 0;
  if (!client) client = "";
  if (!markup) {
    if (size < WJ_PEER_REC_OWNER_LOGIN) return 0;
    std::memcpy(buf, addr, sizeof *addr);
    // Offsets follow from the field sizes: 20 for the address, then 148, 276, 532 and the end at
    // 660. A text that does not fit stops the chain with buf partly written, so its content counts
    // only when the result is non-zero.
    bool ok = PutField(buf + 20, 128, login->user) && PutField(buf + 148, 128, login->password) &&
              PutField(buf + 276, 256, login->param) && PutField(buf + 532, 128, client);
    return ok ? static_cast<uint32_t>(WJ_PEER_REC_OWNER_LOGIN) : 0u;
  }
  char a[128];
  // An address that has no text form goes out as an empty Addr element; the login is still built.
  if (!wjAddrToStr(addr, a, sizeof a)) a[0] = 0;
  std::string t = "(Addr){" + Esc(a) + "}(User){" + Esc(login->user) + "}(Pass){" + Esc(login->password) +
                  "}(Param){" + Esc(login->param) + "}(Client){" + Esc(client) + "}";
  return PutText(t, buf, size, WJ_PEER_TEXT_MAX);
}

// Here the markup flag alone picks the form, unlike wjPeerReadLogin: a binary answer is refused
// while the flag is set.
uint32_t wjPeerReadLoginAnswer(uint32_t markup, const void* data, uint32_t size, WJ_PEER_ANSWER_S* out) {
  if (!data || !out) return kBad;
  WJ_PEER_ANSWER_S r;
  if (!markup) {
    if (size != WJ_PEER_REC_LOGIN_ANSWER) return kBad;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Only two bytes belong to Expire; they are widened to the 32-bit field, and bytes 2 and 3 are
    // ignored.
    uint16_t expire;
    std::memcpy(&expire, p, 2);
    r.expire = expire;
    std::memcpy(&r.type, p + 4, 4);
    if (!Field(p + 8, 128, r.session) || !Field(p + 136, 256, r.param)) return kBad;
  } else {
    if (size != 0) return kBad;
    Doc d(static_cast<const char*>(data));
    // The bound keeps markup to what the two-byte binary field can hold, so 65536 is bad data.
    if (!d.Number("Expire", &r.expire) || r.expire > 0xFFFF || !d.Number("Type", &r.type) ||
        !d.Get("Sess", 127, r.session) || !d.Get("Param", 255, r.param))
      return kBad;
  }
  *out = r;
  return 0;
}

uint32_t wjPeerBuildLoginResult(uint32_t markup, const WJ_PEER_ANSWER_S* result, uint8_t* buf, uint32_t size) {
  if (!result || !buf) return 0;
  if (!markup) {
    if (size < WJ_PEER_REC_LOGIN_ANSWER) return 0;
    std::memcpy(buf, &result->expire, 4);
    std::memcpy(buf + 4, &result->type, 4);
    bool ok = PutField(buf + 8, 128, result->session) && PutField(buf + 136, 256, result->param);
    return ok ? static_cast<uint32_t>(WJ_PEER_REC_LOGIN_ANSWER) : 0u;
  }
  std::string t = "(Expire){" + std::to_string(result->expire) + "}(Type){" + std::to_string(result->type) +
                  "}(Sess){" + Esc(result->session) + "}(Param){" + Esc(result->param) + "}";
  return PutText(t, buf, size, WJ_PEER_TEXT_MAX);
}

uint32_t wjPeerBuildNameRecord(uint32_t markup, const char* name, uint8_t* buf, uint32_t size) {
  if (!name || !buf) return 0;
  if (!markup) {
    if (size < WJ_PEER_REC_NAME) return 0;
    return PutField(buf, WJ_PEER_REC_NAME, name) ? static_cast<uint32_t>(WJ_PEER_REC_NAME) : 0u;
  }
  // The limit covers the escaped text with its 8 characters of markup, which leaves 248 for the
  // escaped name.
  return PutText("(User){" + Esc(name) + "}", buf, size, 256);
}

uint32_t wjPeerReadOwnerStatus(uint32_t markup, const void* data, uint32_t size, WJ_PEER_OWNER_STATUS_S* out) {
  if (!data || !out) return kBad;
  WJ_PEER_OWNER_STATUS_S r;
  if (!markup) {
    if (size != WJ_PEER_REC_STATUS) return kBad;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::memcpy(&r.type, p, 4);
    std::memcpy(&r.addr, p + 4, sizeof r.addr);
    if (!Field(p + 24, 128, r.proxy)) return kBad;
  } else {
    if (size != 0) return kBad;
    Doc d(static_cast<const char*>(data));
    char a[128];
    // The address passes through a as text and must convert, or the whole answer is refused.
    if (!d.Number("Type", &r.type) || !d.Get("Addr", 127, a) || !wjStrToAddr(a, &r.addr) ||
        !d.Get("Proxy", 127, r.proxy))
      return kBad;
  }
  *out = r;
  return 0;
}

uint32_t wjPeerReadSetAddr(uint32_t markup, const void* data, uint32_t size, WJ_PEER_SETADDR_S* out) {
  if (!data || !out) return kBad;
  WJ_PEER_SETADDR_S r;
  // 148 is the 20-byte address plus the 128-byte proxy. Only the layout is checked here;
  // CWJPeerReq::SetAddr itself refuses an address without an IP version.
  if (size == 148) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::memcpy(&r.addr, p, sizeof r.addr);
    if (!Field(p + 20, 128, r.proxy)) return kBad;
  } else if (size == 0 && markup) {
    Doc d(static_cast<const char*>(data));
    char a[128];
    if (!d.Get("Addr", 127, a) || !wjStrToAddr(a, &r.addr) || !d.Get("Proxy", 127, r.proxy)) return kBad;
  } else {
    return kBad;
  }
  *out = r;
  return 0;
}

uint32_t wjPeerBuildErrorText(uint32_t markup, uint32_t method, uint32_t error, uint8_t* buf, uint32_t size) {
  if (!buf) return 0;
  if (!markup) {
    if (size < 8) return 0;
    std::memcpy(buf, &method, 4);
    std::memcpy(buf + 4, &error, 4);
    return 8;
  }
  // Two ten-digit numbers give 37 characters, so the limit of 127 is never reached.
  return PutText("(Meth){" + std::to_string(method) + "}(Error){" + std::to_string(error) + "}", buf, size, 127);
}

uint32_t wjPeerBuildConnInfo(uint32_t markup, const WJ_PEER_CONN_INFO_S* info, uint8_t* buf, uint32_t size) {
  if (!info || !buf) return 0;
  // This order is the binary layout and must match names below, which labels the same entries by
  // index. The last address starts at 8 + 20 * 5 = 108 and ends at 128.
  const WJ_ADDR_S* addrs[6] = {&info->proxy, &info->addrLcl, &info->addrRmt,
                               &info->tunnelLcl, &info->tunnelRmt, &info->privateRmt};
  if (!markup) {
    if (size < 128) return 0;
    std::memcpy(buf, &info->type, 4);
    std::memcpy(buf + 4, &info->through, 4);
    for (int i = 0; i < 6; ++i) std::memcpy(buf + 8 + 20 * i, addrs[i], 20);
    return 128;
  }
  static const char* names[6] = {"Proxy", "AddrLcl", "AddrRmt", "TunnelLcl", "TunnelRmt", "PrivateRmt"};
  std::string t = "(Type){" + std::to_string(info->type) + "}(Through){" + std::to_string(info->through) + "}";
  for (int i = 0; i < 6; ++i) {
    char a[128];
    if (!wjAddrToStr(addrs[i], a, sizeof a)) a[0] = 0;
    t += std::string("(") + names[i] + "){" + Esc(a) + "}";
  }
  // Element names and brackets take 90 characters, leaving 294 for both numbers and all six
  // addresses; a longer text gives 0.
  return PutText(t, buf, size, 384);
}

uint32_t wjPeerReadDigestReq(uint32_t markup, const void* data, uint32_t size, WJ_PEER_DIGEST_REQ_S* out) {
  if (!data || !out) return kBad;
  WJ_PEER_DIGEST_REQ_S r;
  if (size == 384) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (!Field(p, 256, r.data) || !Field(p + 256, 128, r.value)) return kBad;
  } else if (size == 0 && markup) {
    Doc d(static_cast<const char*>(data));
    if (!d.Get("Data", 255, r.data) || !d.Get("Value", 127, r.value)) return kBad;
  } else {
    return kBad;
  }
  *out = r;
  return 0;
}

uint32_t wjPeerBuildDigestReply(uint32_t markup, const char* value, uint8_t* buf, uint32_t size) {
  if (!value || !buf) return 0;
  if (!markup) {
    if (size < 384) return 0;
    // The reply keeps the request's layout but sends Data empty. Clearing it matters because
    // CWJPeerReq::Digest passes an uninitialised buffer.
    std::memset(buf, 0, 256);
    return PutField(buf + 256, 128, value) ? 384u : 0u;
  }
  return PutText("(Data){}(Value){" + Esc(value) + "}", buf, size, 512);
}

uint32_t wjPeerReadCheck(uint32_t markup, const void* data, uint32_t size, WJ_PEER_CHECK_S* out) {
  if (!data || !out) return kBad;
  WJ_PEER_CHECK_S r;
  if (size == 260) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::memcpy(&r.check, p, 4);
    // Value and Option are only copied here; wjPeerCheck parses them, so a malformed number in
    // either shows up there.
    if (!Field(p + 4, 128, r.value) || !Field(p + 132, 128, r.option)) return kBad;
  } else if (size == 0 && markup) {
    Doc d(static_cast<const char*>(data));
    if (!d.Number("Check", &r.check) || !d.Get("Value", 127, r.value) || !d.Get("Option", 127, r.option))
      return kBad;
  } else {
    return kBad;
  }
  *out = r;
  return 0;
}

namespace {
// Like Doc::Number but for text already at hand, and it refuses a leading plus too.
bool Decimal(const char* v, uint32_t* out) {
  if (!v[0] || std::strlen(v) > 10 || v[0] == '-' || v[0] == '+') return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end || n > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}
}  // namespace

uint32_t wjPeerCheck(const WJ_PEER_CHECK_S* check, uint32_t status, uint32_t type) {
  if (!check) return kBad;
  uint32_t v = 0;
  if (!Decimal(check->value, &v)) return kBad;
  // Check 1 compares the entry's status for equality and does not read the option. Values outside
  // 1 to 3 are bad data, not a false check.
  if (check->check == 1) {
    if (v < 1 || v > 3) return kBad;
    return status == v ? 0 : 6;
  }
  if (check->check != 0) return kBad;
  uint32_t mask = 0, op = 0;
  Doc d(check->option);
  if (!d.parser || !d.text) return kBad;
  const char* m = d.parser->GetContent(d.text.get(), "Mask");
  if (m && !Decimal(m, &mask)) return kBad;
  // A missing Mask and an explicit 0 both select all bits. A zero mask would make both sides 0,
  // and equality would hold for every type.
  if (!mask) mask = 0xFFFFFFFFu;
  const char* o = d.parser->GetContent(d.text.get(), "Opera");
  if (o && !Decimal(o, &op)) return kBad;
  if (op > 5) return kBad;
  // The given value stands on the left. With value 5, type 12 and mask 4 both sides become 4:
  // operation 0 (equal) returns 0, operation 1 (less) returns 21.
  uint32_t a = v & mask, b = type & mask;
  bool truth = op == 0 ? a == b : op == 1 ? a < b : op == 2 ? a > b : op == 3 ? a != b : op == 4 ? a <= b : a >= b;
  return truth ? 0 : 21;
}
