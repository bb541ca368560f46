// Bytes as the direct device session reads them from its connection (a socket pair here): the
// sync search, the length checks and the payloads behind them, until the bytes run out.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "Funclib/Session/UPnPStream.h"
#include "fuzz/funclib/UPnPFuzzCallbacks.h"
#include "fuzz/SmallStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  static CUPnPStream* s = [] {
    upnpfuzz::Install();
    return new CUPnPStream(nullptr, upnpfuzz::Msgs(), upnpfuzz::Sink());
  }();
  if (size > 65536) return 0;  // what one socket buffer holds before the reader starts
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 262144;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fds[1]);  // the end of the bytes ends the last read
  s->AttachConnectionForTest(fds[0], true);
  for (int frames = 0; frames < 10000 && s->ReceiveData() == 0; ++frames) {
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kDirectSessionStack, FuzzOne, data, size);
}
