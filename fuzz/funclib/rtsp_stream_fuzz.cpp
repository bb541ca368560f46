// Frames as the RTSP client hands them to the direct session's RTSP stream (its frame callback):
// the stream description, parameter sets held and joined to their key frame, the trailer, and the
// MP4 recording of what arrives. One stream for the whole run; each input
// records into a file of its own, removed afterwards.
// Input: records of a type byte (0 video, 1 audio, 2 description, others as they come), a key
// flag byte, a 16-bit little-endian length and that many bytes.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Funclib/AVParam.h"
#include "Funclib/Session/RtspClass.h"

namespace {

std::string g_dir;
void ClearDir() {
  if (DIR* d = opendir(g_dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') std::remove((g_dir + "/" + e->d_name).c_str());
    closedir(d);
  }
}
void RemoveDir() {
  ClearDir();
  rmdir(g_dir.c_str());
}
bool MakeDir() {
  char t[] = "/tmp/orv-fuzz-rec-XXXXXX";
  if (!mkdtemp(t)) return false;
  g_dir = t;
  std::atexit(RemoveDir);  // registered late, so it runs before the program's own exit steps
  return true;
}

// The parameter sets of a 178x98 baseline stream, as a source describes them.
const unsigned char kConfig[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x02, 0xc4, 0xec,
                                 0x04, 0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5,
                                 0x0a, 0x92, 0x00, 0x00, 0x00, 0x01, 0x68, 0xcb, 0x83, 0xcb};

void Describe(__STREAM_AV_PARAM* av) {
  std::memset(av, 0, sizeof *av);
  std::strcpy(av->tag, "VelmarH264");
  av->bHaveVideo = 1;
  av->bHaveAudio = 1;
  std::strcpy(av->videoParam.codec, "H264");
  av->videoParam.width = 178;
  av->videoParam.height = 98;
  av->videoParam.framerate = 25;
  std::memcpy(av->videoParam.config, kConfig, sizeof kConfig);
  av->videoParam.configLen = sizeof kConfig;
  std::strcpy(av->audioParam.codec, "PCMU");
  av->audioParam.samplerate = 8000;
  av->audioParam.bitspersample = 16;
  av->audioParam.channels = 1;
}

void Deliver(CRtspClass* s, unsigned long type, int key, double stamp, std::vector<char>& bytes) {
  FRAME_EXTDATA ext{};
  ext.bIsKey = key;
  ext.timestamp = stamp;
  ext.pUserData = s;
  CRtspClass::OnRealDataCallBack(0, type, bytes.empty() ? nullptr : bytes.data(), bytes.size(), &ext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool haveDir = MakeDir();
  static CRtspClass* stream = new CRtspClass();
  if (!haveDir) return 0;
  std::vector<char> bytes(sizeof(__STREAM_AV_PARAM));
  Describe(reinterpret_cast<__STREAM_AV_PARAM*>(bytes.data()));
  Deliver(stream, RTSP_DATA_AVPARAM, 0, 0, bytes);
  stream->StartRecord(g_dir.c_str(), 3600);
  size_t at = 0;
  for (int k = 0; at + 4 <= size && k < 128; ++k) {
    const unsigned long type = data[at];
    const int key = data[at + 1];
    size_t n = static_cast<size_t>(data[at + 2]) | (static_cast<size_t>(data[at + 3]) << 8);
    at += 4;
    if (n > size - at) n = size - at;
    bytes.assign(reinterpret_cast<const char*>(data + at), reinterpret_cast<const char*>(data + at + n));
    at += n;
    Deliver(stream, type, key, k * 40.0, bytes);
  }
  stream->StopRecord();
  ClearDir();  // the recordings of this input
  return 0;
}
