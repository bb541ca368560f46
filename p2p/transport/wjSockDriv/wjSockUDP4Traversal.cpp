// NAT detection and keep-alive, introductions and hole punching, and server
// mode of the UDP/IPv4 driver: the handlers of its control codes and the steps
// that the data path asks of them.
//
// Until these procedures are in, the driver carries data wherever no traversal
// is needed (server mode, and clients whose init proxy is private or unset, as on
// a LAN or on loopback): every control code other than DataTunnel is dropped
// after its length and mode check, and a client behind a public init proxy finds
// no path to other clients (its Send returns -1, which the session layer treats
// as a datagram lost).
#include "wjSockUDP4.h"

void CWJSocketUDP4::RequestPubAddr() {}
void CWJSocketUDP4::SendLoopRequest() {}
void CWJSocketUDP4::SendLoopReply(const tagWJ_ADDR_IPv4_S&, const tagWJ_ADDR_IPv4_S&, uint8_t) {}
uint32_t CWJSocketUDP4::HoleSendStatusPriv(const tagWJ_ADDR_IPv4_S&, const tagWJ_ADDR_IPv4_S*, tagWJ_ADDR_IPv4_S*) {
  return 0;
}
uint32_t CWJSocketUDP4::HoleSendStatusPub(const tagWJ_ADDR_IPv4_S&, const tagWJ_ADDR_IPv4_S*, uint32_t,
                                          tagWJ_ADDR_IPv4_S*) {
  return 0;
}
void CWJSocketUDP4::HelperUpdateNatPort(const tagWJ_ADDR_IPv4_S&) {}
void CWJSocketUDP4::NatKeepStep() {}
void CWJSocketUDP4::ExtLoopStep() {}
void CWJSocketUDP4::ServerTick() {}
void CWJSocketUDP4::ServerRefresh(const tagWJ_ADDR_IPv4_S&) {}
void CWJSocketUDP4::ServerDelete(uint32_t, uint32_t) {}
void CWJSocketUDP4::DetectClean() {}
void CWJSocketUDP4::ActControl(uint8_t, const tagWJ_ADDR_IPv4_S&, WJ_BUF_S&, uint32_t) {}
