// Peer-class message payloads, built and read without node state.
#include "p2p/node/wjPeer/wjPeerProto.h"

#include <cstring>

#include "p2p/transport/wjBytes.h"
#include "p2p/transport/wjUtil.h"

namespace {

// Padded size of a payload string's text (NUL included), without its length word.
uint64_t Padded(const char* s) { return (std::strlen(s) + 1 + 3) & ~static_cast<uint64_t>(3); }

// Appends a string whose padded text stays below limit (what the receiver takes).
bool Push(uint8_t* buf, uint32_t size, uint32_t* off, const char* s, uint32_t limit) {
  // The limit applies to the padded text with its NUL. For 128, a text of 123 characters pads to
  // 124 and passes, while one of 124 pads to 128 and is refused. On failure the offset stays where
  // it was.
  if (!s || Padded(s) >= limit || *off > size) return false;
  uint32_t n = wjStrPush(buf + *off, size - *off, s);
  if (n == 0) return false;
  *off += n;
  return true;
}

// Pops a string whose padded text is below limit into out (out has at least limit bytes).
bool Pop(const uint8_t* p, uint32_t len, uint32_t* off, uint32_t limit, char* out) {
  if (*off >= len) return false;
  uint32_t used = 0;
  const char* s = wjStrPop(p + *off, len - *off, &used);
  // used counts the four-byte length word as well, so used - 4 is the padded text, held to the
  // same limit as in Push. That bound is what makes the copy fit into out.
  if (!s || used - 4 >= limit) return false;
  size_t n = std::strlen(s);
  std::memcpy(out, s, n + 1);
  *off += used;
  return true;
}

}  // namespace

uint32_t wjPeerBuildZero(uint8_t* buf, uint32_t size, uint32_t len) {
  // A len of 0 returns 0, which a caller cannot tell from a failure.
  if (!buf || len > size) return 0;
  std::memset(buf, 0, len);
  return len;
}

// Layout: a 32-byte head with four 32-bit words and zeros after them, then name and group as
// padded strings. Returns the total length, or 0 if a string is too long or the buffer too small.
uint32_t wjPeerBuildSync(uint8_t* buf, uint32_t size, const WJ_PEER_SYNC_S* sync) {
  if (!buf || !sync || size < 32) return 0;
  std::memset(buf, 0, 32);
  wjPut32(buf, sync->handle);
  wjPut32(buf + 4, sync->time0);
  wjPut32(buf + 8, sync->time1);
  wjPut32(buf + 12, sync->stamp);
  uint32_t off = 32;
  if (!Push(buf, size, &off, sync->name, 128) || !Push(buf, size, &off, sync->group, 128)) return 0;
  return off <= WJ_PEER_SYNC_MAX ? off : 0;
}

uint32_t wjPeerParseSync(const uint8_t* p, uint32_t len, WJ_PEER_SYNC_S* sync) {
  // 37 is the 32-byte head, one length word and at least one byte of text; it also covers the
  // fixed reads at the offsets below.
  if (!p || !sync || len < 37) return 0;
  uint32_t off = 32;
  // The message is read into a local record and copied out only when complete, so on failure the
  // caller's record is unchanged. The other parsers of records work the same way.
  WJ_PEER_SYNC_S s;
  if (!Pop(p, len, &off, 128, s.name) || off >= len || !Pop(p, len, &off, 128, s.group)) return 0;
  s.handle = wjGet32(p);
  s.time0 = wjGet32(p + 4);
  s.time1 = wjGet32(p + 8);
  s.stamp = wjGet32(p + 12);
  *sync = s;
  return 1;
}

// The strings carry no tags, so their order of user, password, param and client is the format and
// must match wjPeerParseLoginReq. So must the limits: param may pad to 252 bytes, the others to
// 124.
uint32_t wjPeerBuildLoginReq(uint8_t* buf, uint32_t size, const WJ_PEER_LOGIN_REQ_S* req) {
  if (!buf || !req || size < 32) return 0;
  std::memset(buf, 0, 32);
  wjPut32(buf, req->selfHandle);
  wjPut32(buf + 4, req->serverHandle);
  wjPut16(buf + 8, req->relogin);
  uint32_t off = 32;
  if (!Push(buf, size, &off, req->user, 128) || !Push(buf, size, &off, req->password, 128) ||
      !Push(buf, size, &off, req->param, 256) || !Push(buf, size, &off, req->client, 128))
    return 0;
  return off <= WJ_PEER_LOGIN_REQ_MAX ? off : 0;
}

uint32_t wjPeerParseLoginReq(const uint8_t* p, uint32_t len, WJ_PEER_LOGIN_REQ_S* req) {
  if (!p || !req || len <= 36) return 0;
  uint32_t off = 32;
  WJ_PEER_LOGIN_REQ_S r;
  if (!Pop(p, len, &off, 128, r.user) || !Pop(p, len, &off, 128, r.password) ||
      !Pop(p, len, &off, 256, r.param) || !Pop(p, len, &off, 128, r.client))
    return 0;
  r.selfHandle = wjGet32(p);
  r.serverHandle = wjGet32(p + 4);
  r.relogin = wjGet16(p + 8);
  *req = r;
  return 1;
}

// Layout: a 16-byte head with expire, userCount and type, then session, param and an empty string.
// Any string that does not fit makes the result 0, and OwnerAnswer then leaves the entry
// unchanged.
uint32_t wjPeerBuildLoginReply(uint8_t* buf, uint32_t size, const WJ_PEER_LOGIN_REPLY_S* reply) {
  if (!buf || !reply || size < 16) return 0;
  std::memset(buf, 0, 16);
  wjPut16(buf, reply->expire);
  wjPut16(buf + 2, reply->userCount);
  wjPut32(buf + 4, reply->type);
  uint32_t off = 16;
  // The reader takes texts of at most 127 and 255 padded bytes.
  if (!Push(buf, size, &off, reply->session, 128) || !Push(buf, size, &off, reply->param, 256) ||
      !Push(buf, size, &off, "", 8))
    return 0;
  return off;
}

// Reads up to param and ignores what follows, so the empty string that the builder appends is not
// required here.
uint32_t wjPeerParseLoginReply(const uint8_t* p, uint32_t len, WJ_PEER_LOGIN_REPLY_S* reply) {
  if (!p || !reply || len < 21) return 0;
  uint32_t off = 16;
  WJ_PEER_LOGIN_REPLY_S r;
  if (!Pop(p, len, &off, 128, r.session) || off >= len || !Pop(p, len, &off, 256, r.param)) return 0;
  r.expire = wjGet16(p);
  r.userCount = wjGet16(p + 2);
  r.type = wjGet32(p + 4);
  *reply = r;
  return 1;
}

uint32_t wjPeerBuildStatusReq(uint8_t* buf, uint32_t size, const char* name) {
  if (!buf || !name || size < 16) return 0;
  std::memset(buf, 0, 16);
  uint32_t off = 16;
  return Push(buf, size, &off, name, 128) ? off : 0;
}

uint32_t wjPeerParseStatusReq(const uint8_t* p, uint32_t len, char* name, uint32_t nameSize) {
  // Pop knows only its limit, not the size of name, so a name buffer below 128 bytes is refused
  // before anything is copied.
  if (!p || !name || nameSize < 128 || len < 21) return 0;
  uint32_t off = 16;
  return Pop(p, len, &off, 128, name) ? 1 : 0;
}

uint32_t wjPeerBuildStatusReply(uint8_t* buf, uint32_t size, const WJ_PEER_STATUS_REPLY_S* reply) {
  if (!buf || !reply || size < 36) return 0;
  // The whole head is cleared first, so the bytes that no field fills go out as zero and not as
  // old buffer content.
  std::memset(buf, 0, 36);
  buf[1] = 1;
  wjPut16(buf + 2, reply->userCountSealed);
  wjPut32(buf + 4, reply->type);
  // The address words travel as WJ_ADDR_S holds them (network order already).
  std::memcpy(buf + 16, reply->addr.address, 16);
  wjPut16(buf + 32, reply->addr.port);
  wjPut16(buf + 34, reply->addr.second);
  uint32_t off = 36;
  return Push(buf, size, &off, reply->proxy, 128) ? off : 0;
}

uint32_t wjPeerParseStatusReply(const uint8_t* p, uint32_t len, WJ_PEER_STATUS_REPLY_S* reply) {
  if (!p || !reply || len <= 36) return 0;
  uint32_t off = 36;
  WJ_PEER_STATUS_REPLY_S r;
  if (!Pop(p, len, &off, 128, r.proxy)) return 0;
  r.userCountSealed = wjGet16(p + 2);
  r.type = wjGet32(p + 4);
  std::memcpy(r.addr.address, p + 16, 16);
  r.addr.port = wjGet16(p + 32);
  r.addr.second = wjGet16(p + 34);
  *reply = r;
  return 1;
}

uint32_t wjPeerBuildErrorForm(uint8_t* buf, uint32_t size, uint32_t error) {
  if (!buf || size < 4) return 0;
  wjPut32(buf, error);
  return 4;
}

uint32_t wjPeerParseErrorForm(const uint8_t* p, uint32_t len, uint32_t* error) {
  // The length must be exactly 4, which keeps a longer payload such as a login reply from being
  // read as an error code.
  if (!p || !error || len != 4) return 0;
  *error = wjGet32(p);
  return 1;
}

uint32_t wjPeerBuildError(uint8_t* buf, uint32_t size, uint32_t unknownId) {
  if (!buf || size < 16) return 0;
  std::memset(buf, 0, 16);
  wjPut32(buf + 4, unknownId);
  return 16;
}

// Takes exactly the 16 bytes that wjPeerBuildError writes, with the id at offset 4. wjPeerAccept
// tests the same length for WJ_PEER_ERROR.
uint32_t wjPeerParseError(const uint8_t* p, uint32_t len, uint32_t* unknownId) {
  if (!p || !unknownId || len != 16) return 0;
  *unknownId = wjGet32(p + 4);
  return 1;
}

uint32_t wjPeerDigest(uint32_t ownStamp, uint32_t peerStamp, uint32_t form, const void* data, uint32_t size,
                      uint8_t* scratch, uint8_t* digest, uint32_t* digestSize) {
  // digestSize gives the room on entry and becomes 32 on success. scratch must hold size bytes;
  // with a size of 0 both data and scratch may be null.
  if (!digest || !digestSize || *digestSize < 32 || (size && (!data || !scratch))) return 0;
  uint8_t a[4], b[4];
  wjPut32(a, ownStamp);
  wjPut32(b, peerStamp);
  const uint8_t* in = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t k = i & 3;
    // Mixes each byte with one byte of both stamps, repeating every four positions. The two forms
    // swap the stamps, so form 1 on one side equals form 0 on the other. With data 0x10, own 0x05
    // and peer 0x03, form 1 gives 0x15 ^ 0x03 = 0x16; the other side, with own 0x03 and peer 0x05,
    // gets 0x16 from form 0.
    scratch[i] = form ? static_cast<uint8_t>((in[i] + a[k]) ^ b[k]) : static_cast<uint8_t>((in[i] + b[k]) ^ a[k]);
  }
  if (!wjDataHash(scratch, size, digest, 32)) return 0;
  *digestSize = 32;
  return 1;
}

// Decides from the role, the sender's status and the length alone whether a message is taken,
// dropped or answered with WJ_PEER_ANSWER_13. On a server, a status of 2 or more counts as logged
// in.
uint32_t wjPeerAccept(uint32_t code, const WJ_PEER_FROM_S* f, uint32_t len) {
  if (!f) return WJ_PEER_DROP;
  const bool server = f->server != 0, in = f->status >= 2;
  switch (code) {
    case WJ_PEER_ACTIVE:
    case WJ_PEER_STATUS_REQ:
      return server ? (in ? WJ_PEER_TAKE : WJ_PEER_ANSWER_13) : WJ_PEER_DROP;
    case WJ_PEER_SYNC_REPORT:
    case WJ_PEER_SYNC_UPDATE:
      // Synchronisation is taken from any sender in either role, as it has to work before a login:
      // ReqLogin itself begins with it.
      return WJ_PEER_TAKE;
    case WJ_PEER_LOGIN_REQ:
      return server ? WJ_PEER_TAKE : WJ_PEER_DROP;
    case WJ_PEER_LOGIN_REPLY:
    case WJ_PEER_STATUS_REPLY:
      return !server && f->fromServer ? WJ_PEER_TAKE : WJ_PEER_DROP;
    case WJ_PEER_LOGOUT:
      return server && in ? WJ_PEER_TAKE : WJ_PEER_DROP;
    case WJ_PEER_CALL:
    case WJ_PEER_MESSAGE:
      // A server answers a peer that is not logged in instead of dropping its message silently. A
      // client goes by the trusted mark and gives no such answer.
      if (server) return in ? WJ_PEER_TAKE : WJ_PEER_ANSWER_13;
      return f->trusted ? WJ_PEER_TAKE : WJ_PEER_DROP;
    case WJ_PEER_REPLY:
      return (server ? in : f->trusted != 0) ? WJ_PEER_TAKE : WJ_PEER_DROP;
    case WJ_PEER_ERROR:
      return len == 16 ? WJ_PEER_TAKE : WJ_PEER_DROP;
    case WJ_PEER_NOT_LOGGED:
      // Only a client takes this notice, and only from its own server, so another peer cannot end
      // the login with it.
      return !server && f->fromServer && len == 4 ? WJ_PEER_TAKE : WJ_PEER_DROP;
    default:  // 6 and anything above 13
      return WJ_PEER_DROP;
  }
}

uint32_t wjPeerRefreshes(uint32_t code) {
  switch (code) {
    case 1: case 2: case 3: case 4: case 5: case 12: case 13: return 0;
    // Codes above WJ_PEER_CODE_MAX and the unused one give 0 like those listed above; the
    // remaining codes give 1.
    default: return code <= WJ_PEER_CODE_MAX && code != WJ_PEER_UNUSED6;
  }
}

uint32_t wjPeerIsAddrName(const char* name) {
  if (!name) return 0;
  const char* colon = std::strchr(name, ':');
  // The first colon must stand right after the prefix: "_PEER_:x" is an address name, "_PEER_x:y"
  // is not, as its colon is at position 7.
  return colon && colon - name == 6 && std::strncmp(name, "_PEER_", 6) == 0;
}

uint32_t wjPeerAddrName(const WJ_ADDR_S* addr, char* buf, uint32_t size) {
  if (!addr || !buf || size < 128) return 0;
  char text[122];
  if (!wjAddrToStr(addr, text, sizeof text)) return 0;
  // The seven bytes include the colon, which wjPeerIsAddrName looks for at position 6. The two
  // functions must change together, or ResetStatus would treat address names as users.
  std::memcpy(buf, "_PEER_:", 7);
  std::memcpy(buf + 7, text, std::strlen(text) + 1);
  return 1;
}
