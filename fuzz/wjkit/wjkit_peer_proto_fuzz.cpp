// Peer-class payloads from another node: the first byte picks the reader; what
// a reader takes must build again to bytes that read back the same.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/node/wjPeer/wjPeerProto.h"

// Results are compared field by field, not against the input bytes, so a payload that a reader
// accepts in another layout still passes if its values survive.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte must exist before data[0] is read; a one-byte input leaves the reader an
  // empty payload with n = 0.
  if (size < 1 || size > 20000) return 0;
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> b(data + 1, data + size);
  const uint8_t* p = b.data();
  uint32_t n = static_cast<uint32_t>(b.size());
  uint8_t out[1024];
  // A first byte of 12 gives 12 % 7 = 5, the error form; remainder 6 lands in default.
  switch (data[0] % 7) {
    case 0: {
      WJ_PEER_SYNC_S s, t;
      if (!wjPeerParseSync(p, n, &s)) break;
      uint32_t m = wjPeerBuildSync(out, sizeof out, &s);
      // The order matters: t is compared only once a nonzero build has been read back into it.
      if (!m || !wjPeerParseSync(out, m, &t) || std::strcmp(s.name, t.name) || std::strcmp(s.group, t.group) ||
          s.handle != t.handle || s.stamp != t.stamp)
        std::abort();
      break;
    }
    case 1: {
      WJ_PEER_LOGIN_REQ_S r, t;
      if (!wjPeerParseLoginReq(p, n, &r)) break;
      uint32_t m = wjPeerBuildLoginReq(out, sizeof out, &r);
      if (!m || !wjPeerParseLoginReq(out, m, &t) || std::strcmp(r.user, t.user) ||
          std::strcmp(r.password, t.password) || std::strcmp(r.param, t.param) || std::strcmp(r.client, t.client))
        std::abort();
      break;
    }
    case 2: {
      WJ_PEER_LOGIN_REPLY_S r, t;
      if (!wjPeerParseLoginReply(p, n, &r)) break;
      uint32_t m = wjPeerBuildLoginReply(out, sizeof out, &r);
      if (!m || !wjPeerParseLoginReply(out, m, &t) || std::strcmp(r.session, t.session) ||
          std::strcmp(r.param, t.param) || r.expire != t.expire || r.type != t.type)
        std::abort();
      break;
    }
    case 3: {
      char name[128];
      if (!wjPeerParseStatusReq(p, n, name, sizeof name)) break;
      // The length is tested before the builder gets the name: at most 127 characters plus the NUL
      // fit.
      if (std::strlen(name) >= sizeof name || !wjPeerBuildStatusReq(out, sizeof out, name)) std::abort();
      break;
    }
    case 4: {
      WJ_PEER_STATUS_REPLY_S r, t;
      if (!wjPeerParseStatusReply(p, n, &r)) break;
      uint32_t m = wjPeerBuildStatusReply(out, sizeof out, &r);
      // memcmp covers every byte of addr, so both reads must fill it identically.
      if (!m || !wjPeerParseStatusReply(out, m, &t) || std::strcmp(r.proxy, t.proxy) ||
          std::memcmp(&r.addr, &t.addr, sizeof r.addr))
        std::abort();
      break;
    }
    case 5: {
      uint32_t v;
      // One-way check: a 4-byte payload may still be refused, but no other length may be accepted.
      if (wjPeerParseErrorForm(p, n, &v) && n != 4) std::abort();
      break;
    }
    default: {
      uint32_t v;
      if (wjPeerParseError(p, n, &v) && n != 16) std::abort();
      break;
    }
  }
  return 0;
}
