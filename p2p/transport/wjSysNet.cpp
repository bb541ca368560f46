/*
 * Finds the local address that reaches a destination and keeps the proxy settings in one shared
 * object. The address comes from the kernel: a datagram socket is connected to the destination and
 * its own end is read back, with a loop-back address when that fails. The proxy calls copy strings
 * in and out under the object's mutex, and both ignore their first argument.
 */
#include "p2p/transport/wjSysNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "p2p/transport/wjLog.h"

CWJSysNet s_theSysNet;

IWJSysNet* wjGetSysNet() { return &s_theSysNet; }

uint32_t CWJSysNet::NetSelectAddr(WJ_ADDR_S* local, const WJ_ADDR_S* dest) {
  wjLogOut(3, "NetSelectAddr, begin");
  if (!local || !dest) return 0;
  uint32_t ver = wjAddrIPVer(dest);
  if (ver == WJ_IPVER_NONE) {
    wjLogOut(0, "SysNet::NetSelectAddr: Proxy address invalid.");
    return 0;
  }
  bool found = false;
  if (ver == WJ_IPVER_4) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      sockaddr_in to;
      std::memset(&to, 0, sizeof to);
      to.sin_family = AF_INET;
      // An IPv4 address sits in the last of the four words, already in network byte order, so it
      // is copied as it is; the port is in host order and needs htons.
      to.sin_addr.s_addr = dest->address[3];
      to.sin_port = htons(dest->port);
      sockaddr_in me;
      socklen_t len = sizeof me;
      // Connecting a datagram socket sends nothing; it only picks the route.
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin_family == AF_INET) {
        std::memset(local, 0, sizeof *local);
        local->address[3] = me.sin_addr.s_addr;
        found = true;
      }
      ::close(s);
    }
  } else {
    int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      sockaddr_in6 to;
      std::memset(&to, 0, sizeof to);
      to.sin6_family = AF_INET6;
      std::memcpy(&to.sin6_addr, dest->address, 16);
      to.sin6_port = htons(dest->port);
      sockaddr_in6 me;
      socklen_t len = sizeof me;
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin6_family == AF_INET6) {
        std::memset(local, 0, sizeof *local);
        std::memcpy(local->address, &me.sin6_addr, 16);
        found = true;
      }
      ::close(s);
    }
  }
  if (!found) {
    // No route: the loop-back address of the destination's version; port and
    // second word stay as the caller gave them.
    local->address[0] = local->address[1] = local->address[2] = 0;
    local->address[3] = ver == WJ_IPVER_4 ? htonl(INADDR_LOOPBACK) : htonl(1);
  }
  char text[64];
  if (!wjAddrToReadable(local, text, sizeof text)) text[0] = 0;
  wjLogOut(0, "SysNet::NetSelectAddr, Addr=%s", text);
  return 1;
}

uint32_t CWJSysNet::NetGetProxy(uint32_t, char* addr, uint32_t addrSize, char* user, uint32_t userSize, char* pass,
                                uint32_t passSize) {
  if (!addr || !user || !pass) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_enable && m_proxy.length) {
    // The three lengths are tested before the first copy, so a failure here leaves the caller's
    // buffers untouched. The NUL needs a byte too: 15 characters fit in 16 bytes, 16 do not.
    if (m_proxy.length >= addrSize || m_user.length >= userSize || m_pass.length >= passSize) return 0;
    std::memcpy(addr, m_proxy.c_str(), m_proxy.length + 1);
    std::memcpy(user, m_user.c_str(), m_user.length + 1);
    std::memcpy(pass, m_pass.c_str(), m_pass.length + 1);
    return 1;
  }
  // No proxy in force is a success with empty strings; 0 is left for null pointers and for buffers
  // that are too small.
  if (addrSize) addr[0] = 0;
  if (userSize) user[0] = 0;
  if (passSize) pass[0] = 0;
  return 1;
}

uint32_t CWJSysNet::NetSetProxy(uint32_t, uint32_t enable, const char* addr, const char* user, const char* pass) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The four values change under one lock, so a reader never gets the address of one set-up with
  // the password of another.
  m_enable = enable;
  m_proxy.assign(addr ? addr : "");
  m_user.assign(user ? user : "");
  m_pass.assign(pass ? pass : "");
  return 1;
}
