// The connection a device session speaks over: a TCP connection to the device (the direct and
// command sessions: TcpDevLink, here) or a session of the peer-to-peer kit (P2PStreamLink, the
// peer-to-peer session's own). A link is used on its session's thread only; a TCP link's waits
// also end when the runner's wake descriptor becomes readable, so that requests posted to the
// session are served at once (the kit's event wait cannot be woken).
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "platform/Net.h"

namespace orv {

class IDevLink {
 public:
    // kHungUp comes with what was asked for when the peer hung up or the socket has an error: a
  // read or write then finds the end.
  enum WaitResult : int { kClosed = -1, kNothing = 0, kReadable = 1, kWritable = 2, kHungUp = 4 };

  virtual ~IDevLink() = default;
  // One attempt to connect. keepGoing is asked between the link's own waits and ends the attempt
  // when it says false. 0 connected, else the link's negative code.
  virtual int Connect(const std::function<bool()>& keepGoing) = 0;
  virtual bool Connected() const = 0;
  // Waits at most ms for what `want` names (kReadable, kWritable or both), or for wakeFd (-1:
  // none): what came of it, kNothing (time out or wake), kClosed (the connection failed).
  virtual int Wait(int ms, int wakeFd, int want) = 0;
  // What is there, at most len bytes: the count, 0 when nothing is there now, -1 closed or failed.
  virtual int Read(void* buf, int len) = 0;
  // Hands over what the link takes now, at most len bytes: the count (0: no room now), -1 failed.
  virtual int Write(const void* data, int len) = 0;
  virtual void Close() = 0;
};

// A TCP connection to host:port. Connect follows the direct session's steps: a fresh socket with
// the options asked, bound to any address, the host as a dotted address or resolved, one
// non-blocking connect of at most `connectSteps` waits of `stepMs`.
class TcpDevLink : public IDevLink {
 public:
  // Where a failed connect stopped; errno of that step in Error().
  enum Step : int {
    kOk = 0,
    kSocket = -1,
    kReuseAddr = -2,
    kRecvBuf = -3,
    kSendBuf = -4,
    kLinger = -5,
    kBind = -6,
    kNonBlocking = -7,
    kCancelled = -8,
    kBlocking = -9,
    kUnreachable = -10,  // the name did not resolve
    kRefused = -11,      // the peer or the route said no
    kTimedOut = -12,     // every wait of the connect ran out
  };
  struct Options {
    int bufferSize = 131072;  // receive and send buffers; 0 leaves the system's
    bool lingerZero = true;   // close discards what is unsent
    int stepMs = 100;
    int connectSteps = 300;
    bool blockingAfter = true;  // the connected socket goes back to blocking (reads and writes
                                // here still never block: they ask for what is there)
  };

  TcpDevLink() = default;
  explicit TcpDevLink(const Options& o) : m_opt(o) {}
  void SetTarget(const std::string& host, int port) {
    m_host = host;
    m_port = port;
  }
  // The host as connected to: the dotted address of a resolved name.
  const std::string& Host() const { return m_host; }
  int Error() const { return m_error; }
  // The last connect stopped at a resolve (kUnreachable with no socket error).
  bool ResolveFailed() const { return m_resolveFailed; }
  int Fd() const { return m_fd.get(); }
  // The descriptor number of the last attempt, also after it was closed (for log lines).
  int LastFd() const { return m_lastFd; }
  void SetOptions(const Options& o) { m_opt = o; }
  // Shuts both directions without closing: the peer sees the end, the descriptor stays.
  void Shutdown();
  // For a test or fuzzer: a connection made elsewhere (a socket pair).
  void Attach(int fd) { m_fd.reset(fd); }

  int Connect(const std::function<bool()>& keepGoing) override;
  bool Connected() const override { return m_fd.valid(); }
  int Wait(int ms, int wakeFd, int want) override;
  int Read(void* buf, int len) override;
  int Write(const void* data, int len) override;
  void Close() override { m_fd.reset(); }

 private:
  int Fail(Step step);

  Options m_opt;
  std::string m_host;
  int m_port = 0;
  int m_error = 0;
  bool m_resolveFailed = false;
  int m_lastFd = -1;
  UniqueFd m_fd;
};

}  // namespace orv
