// VMS message bodies: the request records the client sends (login, logout, heartbeat, device
// configuration), the body compression, the inflate of received bodies, the reply checks, the
// login key and the fields of the decrypted user record. Pure: bytes in, bytes and codes out;
// the caller logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Funclib/FuncDefine.h"
#include "Funclib/VmsProto/MSMsgHead.h"
#include "Funclib/VmsProto/auth_des.h"

typedef int VMS_CLIENT_TYPE;  // travels as 16 bits

// Message types.
enum : uint32_t {
  AUTH_LOGIN_REQ = 0x1401,
  AUTH_LOGIN_RSP = 0x1402,
  AUTH_LOGOUT_REQ = 0x1415,
  AUTH_HEARTBEAT_REQ = 0x1417,
  AUTH_GET_DEVICE_CFG_REQ = 0x141A,
  AUTH_GET_DEVICE_CFG_RSP = 0x141B,
  AUTH_SET_DEVICE_CFG_REQ = 0x141C,
  MSG_NOTIFY_IPC_STATUS = 0x1512,
  VS_NOTIFY_CONFIG_CHANGED = 0x1901,
  VS_NOTIFY_ALLDEV_STATUS = 0x1903,
};

// Results of the client (besides 0, the socket's errno and the VMS's own codes).
enum : int {
  VMS_ERR_NO_MESSAGE = 4100,
  VMS_ERR_INFLATE = 4115,
  VMS_ERR_MAGIC = 4865,
  VMS_ERR_LENGTH = 4866,
  VMS_ERR_MISMATCH = 4867,
  VMS_ERR_ENCRYPT = 4869,
  VMS_ERR_DECRYPT = 4870,
  VMS_ERR_TEXT_TOO_LONG = 4874,
  VMS_ERR_NO_CONNECTION = 4875,
  VMS_ERR_TIMEOUT = 4883,
  VMS_ERR_NO_MEMORY = 4884,
  VMS_ERR_VERSION = 4895,
};

namespace orv {

// Layout of the records.
constexpr size_t kAuthReqSize = 1488;        // request fixed part, head included
constexpr size_t kAuthRspSize = 1460;        // reply fixed part, head included
constexpr size_t kHeartbeatSize = 64;
constexpr size_t kLoginBlockSize = 32;       // the user-name block, before and after DES
constexpr size_t kVmsTextSize = 32;          // user name and user id
constexpr uint16_t kLoginSubType = 201;
constexpr size_t kUserRecordFixed = 612;
constexpr size_t kUserRecordEntry = 220;
constexpr size_t kInflateLimit = 10485760;   // largest body a received message may inflate to
constexpr size_t kCompressBufSize = 65512;   // compressed request bodies are at most this long

// Offsets of the request.
constexpr size_t kReqIdAt = 24, kSubTypeAt = 28, kReqTextAt = 32, kReqWord64At = 64, kReqWord66At = 66,
                 kReqEncryptLenAt = 1484;
// Offsets of the reply.
constexpr size_t kRspRetCodeAt = 32, kRspDataLenAt = 36, kRspEncryptLenAt = 1456;
// Offsets of the heartbeat.
constexpr size_t kHbUserIdAt = 30, kHbClientTypeAt = 62;
// Offsets of the user record.
constexpr size_t kRecDomainIdAt = 64, kRecUserIdAt = 70, kRecRightsAt = 391, kRecValueAt = 454,
                 kRecModeAt = 460, kRecWwwAt = 462, kRecMsAddrAt = 536, kRecMsPortAt = 540, kRecCountAt = 608;

// Requests, each zero-filled with its head (MsgLength and LengthNoZip the uncompressed size;
// magic and kind are written by the send). Texts go in NUL-terminated when shorter than their
// field; the caller has checked lengths where a longer text is an error.
std::vector<uint8_t> MakeLoginReq(uint32_t reqId, const std::string& name, VMS_CLIENT_TYPE clientType,
                                  uint16_t subType, const std::vector<uint8_t>& encrypted);
std::vector<uint8_t> MakeLogoutReq(uint32_t reqId, const std::string& userId, VMS_CLIENT_TYPE clientType);
std::vector<uint8_t> MakeHeartbeat(uint32_t reqId, const std::string& userId, VMS_CLIENT_TYPE clientType);
// At most 31 characters of each text; text2 (offset 64) only when given.
std::vector<uint8_t> MakeGetDeviceCfgReq(uint32_t reqId, const char* text1, const char* text2);
std::vector<uint8_t> MakeSetDeviceCfgReq(uint32_t reqId, const char* text, const uint8_t* payload,
                                         size_t length);

// The message as it goes out: magic and zlib kind (5, 3) written, the body compressed and
// MsgLength set to its compressed size plus the head. A body whose compressed form does not fit
// goes out plain with kind 4, 3, which a VMS reads as an uncompressed body. false: the message is
// shorter than a head or cannot be described by the 16-bit MsgLength.
bool PackVmsMessage(const uint8_t* msg, size_t length, std::vector<uint8_t>* out, size_t* plainLength);

// A received message (head + body as it travelled) as delivered to its reader: a plain body as
// it is, with LengthNoZip set to its size; a zlib body inflated (at most kInflateLimit bytes)
// with LengthNoZip its full size and MsgLength the low 16 bits of it.
// 0, VMS_ERR_INFLATE, or VMS_ERR_VERSION for another head kind. *zlibError gets zlib's code.
// scratch is the reader's inflate buffer, grown once to kInflateLimit and reused.
int InflateVmsMessage(const uint8_t* raw, size_t length, std::vector<uint8_t>* scratch, std::vector<uint8_t>* out,
                      int* zlibError = nullptr);

// Reply check against the request: 0, VMS_ERR_MAGIC, VMS_ERR_VERSION, VMS_ERR_LENGTH (too short
// to hold ReqId and SubType), VMS_ERR_MISMATCH.
int RspMsgCheck(const uint8_t* reply, size_t length, const uint8_t* request);
// RetCode of a checked reply into *retCode: 0, or VMS_ERR_LENGTH when it is too short to carry one.
int RspRetCode(const uint8_t* reply, size_t length, int* retCode);

// The login key: the first 8 bytes of the SHA-1 of the password, as a DES schedule.
void MakeLoginKey(const char* password, DesKeySchedule* schedule);

// Steps 2 to 8 of reading a login reply (the message inflated, as delivered). On 0, *record holds
// the user record (fixed part and entries); otherwise the result is the failed check's code (the
// VMS's own code for a refusal) and *step names the check.
enum class LoginReplyStep { kNone, kCheck, kType, kRetCode, kTotalLength, kDecrypt, kRecordLength };
int ReadLoginReply(const uint8_t* reply, size_t length, const uint8_t* request, const char* password,
                   std::vector<uint8_t>* record, LoginReplyStep* step);

// Fields of a user record (at least kUserRecordFixed bytes).
std::string UserRecordText(const uint8_t* record, size_t length, size_t at, size_t maxChars);
KDX_LOGIN_RIGHTS RightsFromUserRecord(const uint8_t* record);

}  // namespace orv
