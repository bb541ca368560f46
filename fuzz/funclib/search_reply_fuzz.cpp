// Datagrams of the LAN search as the search thread hands them over (up to 20480 bytes; longer ones
// are cut), then the same bytes as the text of an XML modify against the device found.
#include <cstdint>
#include <cstring>
#include <string>

#include "Funclib/NetSDK/SearchIPC.h"
#include "fuzz/SmallStack.h"

namespace {
long OnDevice(long code, long index, NetSDK_IPC_ENTRY* e, void*) {
  if ((code != 1 && code != 2) || index < 0 || index >= CSearchIPC::kMaxIPC) __builtin_trap();
  if (!memchr(e->SerialNumber, 0, sizeof e->SerialNumber) || !e->SerialNumber[0]) __builtin_trap();
  if (!memchr(e->DeviceType, 0, sizeof e->DeviceType)) __builtin_trap();
  if (!memchr(e->LANConfig.IPAddress, 0, sizeof e->LANConfig.IPAddress)) __builtin_trap();
  if (e->UserConfig.Count < 0 || e->UserConfig.Count > 20) __builtin_trap();
  for (int i = 0; i < 20; ++i)
    if (!memchr(e->UserConfig.Accounts[i].Status, 0, sizeof e->UserConfig.Accounts[i].Status)) __builtin_trap();
  return 0;
}
}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size > 2 * CSearchIPC::kRecvSize) return 0;
  CSearchIPC s;
  s.SetSearchStatusCallBack(&OnDevice, nullptr);
  s.HandleReceived(reinterpret_cast<const char*>(data), size);
  if (s.GetIPCCount() > 0) {
    int need = s.GetIPCInfoXML(0, nullptr, 0);
    std::string buf(static_cast<size_t>(need), '\0');
    if (s.GetIPCInfoXML(0, &buf[0], need) != need - 1) __builtin_trap();
    std::string text(reinterpret_cast<const char*>(data), size);
    s.ModifyIPCXML(0, text.c_str());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kSearchStack, FuzzOne, data, size);
}
