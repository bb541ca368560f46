// Download data messages through a session with a download in progress: the POS numbers and the
// data behind the text disagree as they like. Input: records of StartPos (u32), DataLen (i32) and
// a 2-byte count of data bytes that follow, then those bytes. One session for the whole run,
// reset before each input; its download folder is removed as the run ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "fuzz/SmallStack.h"

namespace {
std::string Envelope(const std::string& type, const std::string& code, const std::string& flag, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"" + type +
         "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"" + flag + "\"\n/>\n<MESSAGE_BODY>\n" + body +
         "\n</MESSAGE_BODY>\n</XML_VELMAR>";
}
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }


// The folder the downloads go to, made once and removed with what is left in it as the run ends
// (registered at the first input, so it runs before the program's own exit steps).
std::string g_dir;
void RemoveDir() {
  for (const char* leaf : {"/f.bin", "/f.bin.tmp"}) std::remove((g_dir + leaf).c_str());
  rmdir(g_dir.c_str());
}
bool MakeDir() {
  char t[] = "/tmp/orv-fuzz-dl-XXXXXX";
  if (!mkdtemp(t)) return false;
  g_dir = t;
  std::atexit(RemoveDir);
  return true;
}

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  static CNetSDKFunc* sdk = new CNetSDKFunc();
  // Its buffers are large: one session serves every input.
  static CDevComControl* session = new CDevComControl(sdk);
  static bool haveDir = MakeDir();
  if (!haveDir) return 0;
  CDevComControl& dev = *session;
  dev.ResetStateForTest();
  const std::string& dir = g_dir;
  std::string remote = "r.bin", local = dir + "/f.bin";
  dev.DownloadFileByName(0, &remote[0], &local[0]);
  std::string answer = Envelope("SYSTEM_CONTROL_MESSAGE", "1023", "0",
                                "<RESPONSE_PARAM Port=\"1\" Type=\"1\" FileLength=\"65536\"/>");
  dev.HandlePayload(answer.data(), static_cast<int>(answer.size()));
  size_t at = 0;
  while (at + 10 <= size) {
    uint32_t start = Le32(data + at);
    int32_t len = static_cast<int32_t>(Le32(data + at + 4));
    size_t n = static_cast<size_t>(data[at + 8]) | (static_cast<size_t>(data[at + 9]) << 8);
    at += 10;
    if (n > size - at) n = size - at;
    std::string msg = Envelope("MEDIA_DATA_MESSAGE", "2", "0",
                               "<POS\nStartPos=\"" + std::to_string(start) + "\"\nDataLen=\"" + std::to_string(len) +
                                   "\"\n/>") +
                      std::string(4, '\0') + std::string(reinterpret_cast<const char*>(data + at), n);
    dev.HandlePayload(msg.data(), static_cast<int>(msg.size()));
    at += n;
  }
  // Whatever came, the raw rest as one payload too.
  if (at < size) dev.HandlePayload(reinterpret_cast<const char*>(data + at), static_cast<int>(size - at));
  dev.StopDownload();
  std::remove((local + ".tmp").c_str());
  std::remove(local.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kCommandSessionStack, FuzzOne, data, size);
}
