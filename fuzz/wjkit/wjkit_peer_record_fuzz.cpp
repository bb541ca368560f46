// Records and markup texts from the application or the server's owner: the
// first byte picks the reader and the form; what a reader takes must build again.
// Seeds: login (0/1), answer (2/3), check (4/5), digest (6/7), owner status (8/9), SetAddr (10/11).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/node/wjPeer/wjPeerRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  uint32_t markup = data[0] & 1;
  // Records as an exact-size copy; texts with their NUL.
  std::vector<uint8_t> rec(data + 1, data + size);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const void* in = markup ? static_cast<const void*>(text.c_str()) : rec.data();
  uint32_t n = markup ? 0 : static_cast<uint32_t>(rec.size());
  uint8_t out[2048];
  switch ((data[0] >> 1) % 6) {
    case 0: {
      WJ_PEER_LOGIN_S l;
      if (wjPeerReadLogin(markup, in, n, &l) != 0) break;
      WJ_ADDR_S a{};
      uint32_t m = wjPeerBuildOwnerLogin(markup, &a, &l, "c", out, sizeof out);
      if (!m) std::abort();
      break;
    }
    case 1: {
      WJ_PEER_ANSWER_S r;
      if (wjPeerReadLoginAnswer(markup, in, n, &r) != 0) break;
      if (!wjPeerBuildLoginResult(markup, &r, out, sizeof out)) std::abort();
      break;
    }
    case 2: {
      WJ_PEER_CHECK_S c;
      if (wjPeerReadCheck(markup, in, n, &c) != 0) break;
      uint32_t r = wjPeerCheck(&c, 1, 7);
      if (r != 0 && r != 2 && r != 6 && r != 21) std::abort();
      break;
    }
    case 3: {
      WJ_PEER_DIGEST_REQ_S d;
      if (wjPeerReadDigestReq(markup, in, n, &d) != 0) break;
      if (!wjPeerBuildDigestReply(markup, d.value, out, sizeof out)) std::abort();
      break;
    }
    case 5: {
      WJ_PEER_SETADDR_S a;
      if (wjPeerReadSetAddr(markup, in, n, &a) != 0) break;
      if (strnlen(a.proxy, sizeof a.proxy) >= sizeof a.proxy) std::abort();
      break;
    }
    default: {
      WJ_PEER_OWNER_STATUS_S s;
      if (wjPeerReadOwnerStatus(markup, in, n, &s) != 0) break;
      if (strnlen(s.proxy, sizeof s.proxy) >= sizeof s.proxy) std::abort();
      break;
    }
  }
  return 0;
}
