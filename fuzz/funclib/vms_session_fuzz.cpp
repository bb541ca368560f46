// What a VMS and its media servers send a client session: the VMS message as the session thread
// dispatches it (the device configuration answer builds the tree, the DeviceList text and the
// media-server list), then datagrams from the tree's first media server as the media-server
// client's receive loop hands them on. One VMS interface and one media-server client for the run.
// Input: a mode byte, a 16-bit little-endian length and the VMS part, then datagrams, each behind
// a 16-bit little-endian length. Mode bits:
//   0  the VMS part is a whole message, else the configuration text alone
//   1  the datagrams are replies in plain form, their body compressed here as a server does:
//        [type][param1 u32][param2 u32][match][streamMode][sessionId u32][body...]
//      type picks a reply type (or a request type the client ignores); match bit 0 puts the
//      first watch's request number in param2, bit 1 sends from the watch's server (else from
//      the first media server), bit 2 names the sender in the control head, bit 3 sends from
//      the next port, which no request went to
//   2  the tree's first camera is watched before the datagrams (its server on loopback only)
//   3  a talk to that camera is asked for before the datagrams (the same)
// Watches and the talk are stopped again after the datagrams; before that, a reply that moved a
// watch or the talk to another server stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Funclib/MediaServer/MCInf.h"
#include "Funclib/MediaServer/MCMsg.h"
#include "Funclib/Vms/VMSInf.h"
#include "Funclib/VmsProto/VmsDevice.h"
#include "platform/Settings.h"

#include <zlib.h>

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// What the client reports is read whole, so a length beyond its record shows.
int ReadAll(unsigned int, char* data, unsigned int len) {
  volatile unsigned sum = 0;
  for (unsigned int i = 0; i < len; ++i) sum += static_cast<unsigned char>(data[i]);
  return static_cast<int>(sum & 1);
}

// Both clients report to this: every record read whole.
struct ReadingSink : IVmsMsgSink {
  void OnVmsMsg(unsigned int code, char* data, unsigned int len) override { ReadAll(code, data, len); }
};
ReadingSink g_sink;

bool Loopback(uint32_t addr) { return (reinterpret_cast<const uint8_t*>(&addr)[0]) == 127; }

// A plain reply as a media server sends it; the wire form in *out (empty when it would not go).
void PlainReply(const uint8_t* p, size_t n, const std::vector<SessionObject>& watches, uint32_t* fromAddr,
                uint16_t* fromPort, std::vector<uint8_t>* out) {
  static const uint32_t kTypes[] = {
      orv::MSG_RESP_MC_CLIENT_INVITE, orv::MSG_RESP_MC_CLIENT_PTZ_REQ,   orv::MSG_RESP_MC_CLIENT_PTZ_ACT,
      orv::MSG_RESP_MC_CLIENT_AUDIO_REQ, orv::MSG_RESP_MC_CLIENT_AUDIO_CLOSE, orv::MSG_MC_CLIENT_EVENT,
      orv::MSG_MC_CLIENT_ALARM,        orv::MSG_MC_CLIENT_HEARTBEAT};
  out->clear();
  if (n < 15) return;
  orv::McRequest r;
  r.type = kTypes[p[0] % (sizeof kTypes / sizeof kTypes[0])];
  r.param1 = Le32(p + 1);
  r.param2 = Le32(p + 5);
  const uint8_t match = p[9];
  r.head.streamMode = p[10];
  r.head.sessionId = Le32(p + 11);
  if ((match & 1) && !watches.empty()) r.param2 = watches.front().reqNo;
  if ((match & 2) && !watches.empty()) {
    *fromAddr = watches.front().serverAddr;
    *fromPort = watches.front().serverPort;
  }
  if (match & 8) *fromPort = static_cast<uint16_t>(*fromPort + 1);  // a port no request went to
  if (match & 4) {
    r.head.srcAddr = *fromAddr;
    r.head.srcPort = *fromPort;
  }
  // The body as given, of any length: the client must live with short and overlong ones too.
  const uint8_t* body = p + 15;
  const size_t blen = n - 15;
  std::vector<uint8_t> zipped(compressBound(static_cast<uLong>(blen)) + 16);
  uLongf zlen = static_cast<uLongf>(zipped.size());
  if (compress(zipped.data(), &zlen, body, static_cast<uLong>(blen)) != Z_OK) return;
  MSMsgHead_t h{};
  h.magic = MSMSGMAGIC;
  h.ZipType = kMsZipZlib;
  h.MsgVersion = kMsMsgVersion;
  h.MsgLength = static_cast<uint16_t>(orv::kMcHeadsSize + zlen);
  h.LengthNoZip = 0;
  h.MsgType = r.type;
  h.Param1 = r.param1;
  h.Param2 = r.param2;
  out->resize(orv::kMcHeadsSize);
  orv::PutMsgHead(h, out->data());
  orv::PutMcHead(r.head, out->data() + kMsgHeadSize);
  out->insert(out->end(), zipped.begin(), zipped.begin() + zlen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CVMSInf* vms = [] {
    auto* v = new CVMSInf(&g_sink);
    // WWW names resolve from the name alone: no lookups leave the process.
    v->SetResolver([](const char* name) {
      uint32_t h = 0;
      for (const char* p = name; p && *p; ++p) h = h * 31 + static_cast<unsigned char>(*p);
      return h | 1u;
    });
    return v;
  }();
  static CMCInf* mc = [] {
    auto* m = new CMCInf(&g_sink);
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
  // A watch and a talk need the client's socket: made once, on the first input that asks.
  static bool tried = false, ready = false;
  std::string camera;
  if ((mode & 12) && !masters.empty() && !masters.front()->m_cameras.empty()) {
    std::shared_ptr<CCameraDevice> cam = vms->GetCameraDevice(masters.front()->m_cameras.front()->m_szDevId);
    // Requests go out to the camera's server: only to one on this machine.
    if (cam && Loopback(cam->m_nVssSvrIp)) {
      if (!tried) {
        // The heartbeat would go to every server of the tree, wherever the input puts them: it
        // is held back for longer than any run. One try: a failed one costs seconds.
        orv::OverrideSetting("MC_HEARTBEAT_MS", "2000000000");
        ready = mc->Init() == 0;
        tried = true;
      }
      if (ready) camera = cam->m_szDevId;
    }
  }
  if (!camera.empty() && (mode & 4)) mc->AddWatch(camera.c_str(), 0);
  if (!camera.empty() && (mode & 8)) mc->StartTalk(camera.c_str());
  std::vector<SessionObject> watches = mc->Sessions();
  const SessionObject talkBefore = mc->TalkSession();
  std::vector<uint8_t> wire;
  while (at + 2 <= size) {
    size_t len = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (len > size - at) len = size - at;
    uint32_t from = addr;
    uint16_t fromPort = port;
    if (mode & 2)
      PlainReply(data + at, len, watches, &from, &fromPort, &wire);
    else
      wire.assign(data + at, data + at + len);
    at += len;
    mc->ParserData(wire.empty() ? nullptr : wire.data(), static_cast<unsigned int>(wire.size()), from, fromPort);
  }
  // Replies may fill in a watch, never move it: its stream stays with the server it was asked of,
  // and the talk with its own.
  const SessionObject talk = mc->TalkSession();
  for (const SessionObject& w : mc->Sessions())
    for (const SessionObject& before : watches)
      if (w.reqNo == before.reqNo && (w.serverAddr != before.serverAddr || w.serverPort != before.serverPort)) {
        std::fprintf(stderr, "vms session: a reply moved the watch of %s\n", w.devId);
        std::abort();
      }
  if (talk.serverAddr != talkBefore.serverAddr || talk.serverPort != talkBefore.serverPort ||
      talk.localMediaPort != talkBefore.localMediaPort) {
    std::fprintf(stderr, "vms session: a reply changed the talk session\n");
    std::abort();
  }
  // Back to no watch and no talk for the next input.
  for (const SessionObject& w : mc->Sessions()) mc->StopWatch(w.devId);
  if (!camera.empty()) mc->StopTalk(camera.c_str());
  return 0;
}
