// The media-server control datagrams: the "SVPI" head, the 28-byte control head and a 1528-byte
// body, compressed with zlib on the wire. Pure codec: bytes in, records out; no socket, no log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Funclib/FuncDefine.h"
#include "Funclib/VmsProto/MSMsgHead.h"

#pragma pack(push, 1)
struct mc_mess_head_t {
  uint32_t reqNo;       // requests: the session's request number (0 in the heartbeat)
  uint32_t srcAddr;     // replies: the replying server's IPv4 address (network order)
  uint16_t srcPort;     // requests: the control port; replies: the server's UDP port
  uint16_t pad1;
  uint32_t dstAddr;     // requests: the media server's address
  uint16_t dstPort;     // requests: the media server's UDP port
  uint16_t pad2;
  uint32_t streamMode;  // 1 unicast, 2 multicast
  uint32_t sessionId;
};
#pragma pack(pop)
static_assert(sizeof(mc_mess_head_t) == 28, "mc_mess_head_t size");
static_assert(offsetof(mc_mess_head_t, srcPort) == 8, "mc_mess_head_t srcPort");
static_assert(offsetof(mc_mess_head_t, dstAddr) == 12, "mc_mess_head_t dstAddr");
static_assert(offsetof(mc_mess_head_t, streamMode) == 20, "mc_mess_head_t streamMode");

namespace orv {

enum McMsgType : uint32_t {
  MSG_MC_CLIENT_INVITE = 0x1001,
  MSG_RESP_MC_CLIENT_INVITE = 0x1002,
  MSG_MC_CLIENT_STOP = 0x1003,
  MSG_MC_CLIENT_PTZ_REQ = 0x1005,
  MSG_RESP_MC_CLIENT_PTZ_REQ = 0x1006,
  MSG_MC_CLIENT_PTZ_ACT = 0x1007,
  MSG_RESP_MC_CLIENT_PTZ_ACT = 0x1008,
  MSG_MC_CLIENT_AUDIO_REQ = 0x1009,
  MSG_RESP_MC_CLIENT_AUDIO_REQ = 0x100A,
  MSG_MC_CLIENT_AUDIO_CLOSE = 0x100D,
  MSG_RESP_MC_CLIENT_AUDIO_CLOSE = 0x100E,
  MSG_MC_CLIENT_HEARTBEAT = 0x1016,
  MSG_MC_CLIENT_EVENT = 0x1019,
  MSG_MC_CLIENT_ALARM = 0x101A,
};

constexpr size_t kMcHeadsSize = 52;    // MSMsgHead_t + mc_mess_head_t
constexpr size_t kMcBodySize = 1528;
constexpr size_t kMcPlainSize = kMcHeadsSize + kMcBodySize;  // 1580
constexpr size_t kMcInflateLimit = 2048;
constexpr size_t kMcZipLimit = 65512;
constexpr size_t kMcPtzTextMax = 1451;
constexpr size_t kMcHbUnicastMax = 64, kMcHbMulticastMax = 316;

mc_mess_head_t GetMcHead(const uint8_t* in);
void PutMcHead(const mc_mess_head_t& head, uint8_t* out);

// One request as it is before compression: 1580 bytes, every unnamed byte 0.
struct McRequest {
  uint32_t type = 0, param1 = 0, param2 = 0;
  mc_mess_head_t head{};
  uint8_t body[kMcBodySize] = {0};
};
std::vector<uint8_t> PlainDatagram(const McRequest& req);
// The datagram to send: 52 heads (ZipType 2) + the zlib body. Returns zlib's result (Z_OK = 0);
// on a failure *out is left empty, so that nothing broken can go out.
int CompressDatagram(const McRequest& req, std::vector<uint8_t>* out);

// Request bodies. Texts are cut to their fields and NUL-terminated.
struct McUser {
  std::string name;   // VMS user name of the login
  uint32_t number = 0;  // 16-bit value of the user record, widened
};
void PutInviteBody(uint8_t* body, const char* devId, const McUser& user, uint16_t localPort, uint16_t stream);
void PutStopWatchBody(uint8_t* body, const char* devId, uint16_t stream);
void PutPtzReqBody(uint8_t* body, const char* devId, const McUser& user);
// False when the text does not fit its field (nothing is written then).
bool PutPtzActBody(uint8_t* body, const char* devId, const McUser& user, const char* text);
void PutTalkReqBody(uint8_t* body, const char* devId, const McUser& user, uint16_t localPort);
void PutTalkStopBody(uint8_t* body, const char* devId, const McUser& user);
// Session ids beyond the body's room are not written (the counts say how many were).
void PutHeartbeatBody(uint8_t* body, const std::vector<uint32_t>& unicast, const std::vector<uint32_t>& multicast,
                      uint32_t* unicastWritten = nullptr, uint32_t* multicastWritten = nullptr);

// A reply as received: the heads and the inflated body.
struct McReply {
  MSMsgHead_t msg{};
  mc_mess_head_t head{};
  std::vector<uint8_t> body;
};
enum McParse {
  kMcOk = 0,
  kMcBadKind = -1,    // not "SVPI", or not ZipType 2 / MsgVersion 1
  kMcBadLength = -2,  // shorter than the heads, or LengthNoZip beyond the datagram
  kMcNoMemory = -3,
  kMcBadBody = -4,    // does not inflate, or inflates beyond 2048 bytes
};
int ParseDatagram(const uint8_t* data, size_t length, McReply* out);

// Reply bodies read into the callback records. False when the body is shorter than the fields
// read (the record is then left zero-filled but for what could be read).
struct McInviteReply {
  int32_t result = 0;
  uint32_t replyWord = 0;
  uint16_t replyHalf = 0;
  char devId[32] = {0};
  uint16_t streamFlags = 0, tcpPort = 0, mediaPort2 = 0;
  KDX_VIDEO_INFO video{};
  KDX_AUDIO_INFO audio{};
};
bool ReadInviteReply(const std::vector<uint8_t>& body, McInviteReply* out);
// PTZ replies: result at 0, device id at 4.
bool ReadResultDev(const std::vector<uint8_t>& body, int32_t* result, char devId[32]);
struct McTalkReply {
  int32_t result = 0;
  char devId[32] = {0};
  uint16_t word1 = 0, word2 = 0;
  KDX_AUDIO_INFO audio{};
};
bool ReadTalkReply(const std::vector<uint8_t>& body, McTalkReply* out);
bool ReadResult(const std::vector<uint8_t>& body, int32_t* result);
bool ReadEvent(const std::vector<uint8_t>& body, KDX_EVENT_INFO* out);
bool ReadAlarm(const std::vector<uint8_t>& body, KDX_ALARM_INFO* out);

}  // namespace orv
