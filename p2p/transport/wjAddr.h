// The kit's peer address: 16 address bytes in network order (IPv4 in the last
// word), a port in host order and a second word carried with it; its canonical
// text "%x:%x:%x:%x:%u:%u" and name resolution.
#pragma once

#include <atomic>
#include <cstdint>

// A relay server as configured: its address still as text.
struct tagWJ_RELAY_INFO_S {
  uint32_t type;
  uint32_t load;
  char addr[128];
};

struct WJ_ADDR_S {
  uint32_t address[4];
  uint16_t port;
  uint16_t second;
};
static_assert(sizeof(WJ_ADDR_S) == 20, "WJ_ADDR_S is 20 bytes");

enum : uint32_t { WJ_IPVER_4 = 0, WJ_IPVER_6 = 1, WJ_IPVER_NONE = 2 };

uint32_t wjAddrToStr(const WJ_ADDR_S* address, char* buf, uint32_t size);
uint32_t wjStrToAddr(const char* text, WJ_ADDR_S* address);
// family: 0 IPv4 only, 1 IPv6 only, 2 either. *isName: the host part was a name.
uint32_t wjDomainToAddr(const char* text, uint32_t family, WJ_ADDR_S* address, uint32_t* isName);
uint32_t wjAddrIPVer(const WJ_ADDR_S* a);
int32_t wjAddrCompare(const WJ_ADDR_S* a, const WJ_ADDR_S* b);
// Readable form for log lines: a.b.c.d:port, [x:x:x:x:x:x:x:x]:port, else canonical.
bool wjAddrToReadable(const WJ_ADDR_S* address, char* buf, uint32_t size);

// Process-wide start-up flag of the socket layer.
class CWJSocketInit {
 public:
  CWJSocketInit() : m_ref(0) {}
  virtual ~CWJSocketInit() { Clean(); }
  uint32_t Initialize();
  void Clean();
  uint32_t Ref() const { return m_ref; }

 private:
  std::atomic<uint32_t> m_ref;
};

extern CWJSocketInit s_SockInit;

uint32_t wjSocketInit(uint32_t, const WJ_ADDR_S*);
