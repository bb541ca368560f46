// What a VMS and its media servers send a client session: the VMS message as the session thread
// dispatches it (the device configuration answer builds the tree, the DeviceList text and the
// media-server list), then datagrams from the tree's first media server as the media-server
// client's receive loop hands them on. One VMS interface and one media-server client for the run.
// Input: a mode byte (bit 0: the VMS part is a whole message, else the configuration text
// alone), a 16-bit little-endian length and the VMS part, then datagrams, each behind a 16-bit
// little-endian length.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Funclib/MCInf.h"
#include "Funclib/VMSInf.h"
#include "Funclib/VmsDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CVMSInf* vms = [] {
    auto* v = new CVMSInf();
    // WWW names resolve from the name alone: no lookups leave the process.
    v->SetResolver([](const char* name) {
      uint32_t h = 0;
      for (const char* p = name; p && *p; ++p) h = h * 31 + static_cast<unsigned char>(*p);
      return h | 1u;
    });
    return v;
  }();
  static CMCInf* mc = [] {
    auto* m = new CMCInf();
    m->SetVms(vms);
    vms->SetMediaServers(m);
    return m;
  }();
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  size_t n = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
  size_t at = 3;
  if (n > size - at) n = size - at;
  // The part in a buffer of exactly its size, as the receive buffer's bytes.
  std::vector<uint8_t> part(data + at, data + at + n);
  at += n;
  if (mode & 1)
    vms->ParserData(part.empty() ? nullptr : part.data(), part.size());
  else
    vms->ParserXml(reinterpret_cast<const char*>(part.data()), part.size());
  uint32_t addr = 0;
  uint16_t port = 0;
  MasterList masters = vms->Masters();
  if (!masters.empty()) {
    addr = masters.front()->m_nVssSvrIp;
    port = static_cast<uint16_t>(masters.front()->m_nVssSvrPort);
  }
  while (at + 2 <= size) {
    size_t len = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> dgram(data + at, data + at + len);
    at += len;
    mc->ParserData(dgram.empty() ? nullptr : dgram.data(), static_cast<unsigned int>(dgram.size()), addr, port);
  }
  return 0;
}
