/*
 * Builds VMS requests, compresses them for sending, inflates received messages and reads login
 * replies. A request starts as a zeroed buffer with its head and ReqId, and texts, numbers and
 * payload are then written at fixed offsets; packing produces a second buffer with the final head.
 * A received message has to be inflated before the reply checks, whose offsets apply to the
 * inflated layout. Those checks compare it with the request it answers, so the caller keeps that
 * request until the reply is read.
 */
#include "Funclib/VmsProto/VmsMsg.h"

#include <zlib.h>

#include <cstring>

#include "Funclib/VmsProto/auth_sha1.h"
#include "Funclib/VmsProto/auth_wipe.h"

namespace orv {
namespace {

// The zero fill matters: fields a request does not set, such as SubType in a logout, go out as 0,
// and short texts get their NUL from it. size must cover the head and the ReqId.
std::vector<uint8_t> NewMessage(uint32_t type, size_t size, uint32_t reqId) {
  std::vector<uint8_t> m(size, 0);
  MSMsgHead_t h{};
  h.MsgType = type;
  h.MsgLength = static_cast<uint16_t>(size);  // the send rewrites it with the size as sent
  h.LengthNoZip = static_cast<uint32_t>(size);
  PutMsgHead(h, m.data());
  PutLe32(m.data() + kReqIdAt, reqId);
  return m;
}

// Copies at most max characters; the field's remaining bytes stay 0, so a shorter text ends
// with its NUL inside the field.
void PutText(uint8_t* field, const char* text, size_t max) {
  if (!text) return;
  // Reads no further than max, so a text of max or more characters fills those bytes and adds no
  // NUL.
  size_t n = ::strnlen(text, max);
  std::memcpy(field, text, n);
}

}  // namespace

std::vector<uint8_t> MakeLoginReq(uint32_t reqId, const std::string& name, VMS_CLIENT_TYPE clientType,
                                  uint16_t subType, const std::vector<uint8_t>& encrypted) {
  std::vector<uint8_t> m = NewMessage(AUTH_LOGIN_REQ, kAuthReqSize + encrypted.size(), reqId);
  PutLe16(m.data() + kSubTypeAt, subType);
  PutText(m.data() + kReqTextAt, name.c_str(), kVmsTextSize);
  PutLe16(m.data() + kReqWord64At, static_cast<uint16_t>(clientType));
  // The block size is the constant 32, while the length field below carries the actual size of the
  // encrypted bytes appended after the fixed part.
  PutLe16(m.data() + kReqWord66At, static_cast<uint16_t>(kLoginBlockSize));
  PutLe32(m.data() + kReqEncryptLenAt, static_cast<uint32_t>(encrypted.size()));
  if (!encrypted.empty()) std::memcpy(m.data() + kAuthReqSize, encrypted.data(), encrypted.size());
  return m;
}

std::vector<uint8_t> MakeLogoutReq(uint32_t reqId, const std::string& userId, VMS_CLIENT_TYPE clientType) {
  std::vector<uint8_t> m = NewMessage(AUTH_LOGOUT_REQ, kAuthReqSize, reqId);
  PutText(m.data() + kReqTextAt, userId.c_str(), kVmsTextSize);
  PutLe16(m.data() + kReqWord64At, static_cast<uint16_t>(clientType));
  return m;
}

// The heartbeat has its own layout: the user id takes bytes 30 to 61 and the client type bytes 62
// and 63, which ends the 64-byte message.
std::vector<uint8_t> MakeHeartbeat(uint32_t reqId, const std::string& userId, VMS_CLIENT_TYPE clientType) {
  std::vector<uint8_t> m = NewMessage(AUTH_HEARTBEAT_REQ, kHeartbeatSize, reqId);
  PutText(m.data() + kHbUserIdAt, userId.c_str(), kVmsTextSize);
  PutLe16(m.data() + kHbClientTypeAt, static_cast<uint16_t>(clientType));
  return m;
}

std::vector<uint8_t> MakeGetDeviceCfgReq(uint32_t reqId, const char* text1, const char* text2) {
  std::vector<uint8_t> m = NewMessage(AUTH_GET_DEVICE_CFG_REQ, kAuthReqSize, reqId);
  PutText(m.data() + kReqTextAt, text1, kVmsTextSize - 1);
  // The second text starts where login and logout put the client type; a null one leaves its field
  // zero.
  PutText(m.data() + kReqWord64At, text2, kVmsTextSize - 1);
  return m;
}

std::vector<uint8_t> MakeSetDeviceCfgReq(uint32_t reqId, const char* text, const uint8_t* payload,
                                         size_t length) {
  std::vector<uint8_t> m = NewMessage(AUTH_SET_DEVICE_CFG_REQ, kAuthReqSize + length, reqId);
  PutText(m.data() + kReqTextAt, text, kVmsTextSize - 1);
  PutLe16(m.data() + kReqWord64At, static_cast<uint16_t>(length));
  if (length) std::memcpy(m.data() + kAuthReqSize, payload, length);
  return m;
}

// msg must not point into *out, which is overwritten before the body is read. LengthNoZip stays as
// the request set it.
bool PackVmsMessage(const uint8_t* msg, size_t length, std::vector<uint8_t>* out, size_t* plainLength) {
  if (length < kMsgHeadSize) return false;
  MSMsgHead_t h = GetMsgHead(msg);
  h.magic = MSMSGMAGIC;
  h.ZipType = kVmsZipZlib;
  h.MsgVersion = kVmsMsgVersion;
  if (plainLength) *plainLength = length;
  out->assign(kMsgHeadSize + kCompressBufSize, 0);
  uLongf packed = kCompressBufSize;
  int rc = ::compress(out->data() + kMsgHeadSize, &packed, msg + kMsgHeadSize, length - kMsgHeadSize);
  // Both tests are needed: zlib fails when the result outgrows the buffer, and head plus body must
  // still fit the 16-bit MsgLength.
  if (rc == Z_OK && packed + kMsgHeadSize <= 0xFFFF) {
    out->resize(kMsgHeadSize + packed);
    h.MsgLength = static_cast<uint16_t>(out->size());
  } else {
    // On this return *out holds leftovers of the compression attempt, so it must not be sent.
    if (length > 0xFFFF) return false;
    h.ZipType = kVmsZipPlain;
    out->assign(msg, msg + length);
    h.MsgLength = static_cast<uint16_t>(length);
  }
  PutMsgHead(h, out->data());
  return true;
}

int InflateVmsMessage(const uint8_t* raw, size_t length, std::vector<uint8_t>* scratch, std::vector<uint8_t>* out,
                      int* zlibError) {
  if (zlibError) *zlibError = Z_OK;
  if (length < kMsgHeadSize) return VMS_ERR_VERSION;
  MSMsgHead_t h = GetMsgHead(raw);
  if (h.magic != MSMSGMAGIC || !IsVmsHeadKind(h)) return VMS_ERR_VERSION;
  // A bare head has no zlib stream to inflate, so it is delivered as it is whatever its kind.
  if (h.ZipType == kVmsZipPlain || length == kMsgHeadSize) {
    out->assign(raw, raw + length);
    h.LengthNoZip = static_cast<uint32_t>(length);
    PutMsgHead(h, out->data());
    return 0;
  }
  if (scratch->size() < kInflateLimit) scratch->resize(kInflateLimit);
  // In: the room in scratch; out: the inflated size. A body that would exceed the room makes zlib
  // fail instead of being cut.
  uLongf plain = kInflateLimit;
  int rc = ::uncompress(scratch->data(), &plain, raw + kMsgHeadSize, length - kMsgHeadSize);
  if (rc != Z_OK) {
    if (zlibError) *zlibError = rc;
    out->clear();
    return VMS_ERR_INFLATE;
  }
  out->resize(kMsgHeadSize + plain);
  std::memcpy(out->data() + kMsgHeadSize, scratch->data(), plain);
  h.LengthNoZip = static_cast<uint32_t>(out->size());
  // Keeps the low 16 bits: a full size of 70000 is stored as 4464. ZipType still says zlib
  // although the body is now plain, so the result must not be inflated again.
  h.MsgLength = static_cast<uint16_t>(out->size());
  PutMsgHead(h, out->data());
  return 0;
}

// request is read without a length check and must hold at least 30 bytes, up to the end of
// SubType.
int RspMsgCheck(const uint8_t* reply, size_t length, const uint8_t* request) {
  if (length < kMsgHeadSize) return VMS_ERR_LENGTH;
  MSMsgHead_t h = GetMsgHead(reply);
  if (h.magic != MSMSGMAGIC) return VMS_ERR_MAGIC;
  if (!IsVmsHeadKind(h)) return VMS_ERR_VERSION;
  if (length < kSubTypeAt + 2) return VMS_ERR_LENGTH;
  bool same = GetLe32(reply + kReqIdAt) == GetLe32(request + kReqIdAt) &&
              GetLe16(reply + kSubTypeAt) == GetLe16(request + kSubTypeAt);
  return same ? 0 : VMS_ERR_MISMATCH;
}

// Needs 36 bytes; on failure *retCode is left untouched.
int RspRetCode(const uint8_t* reply, size_t length, int* retCode) {
  if (length < kRspRetCodeAt + 4) return VMS_ERR_LENGTH;
  *retCode = static_cast<int>(GetLe32(reply + kRspRetCodeAt));
  return 0;
}

// A null password gives the same key as an empty one. The caller wipes the schedule after use.
void MakeLoginKey(const char* password, DesKeySchedule* schedule) {
  uint8_t digest[20];
  const char* p = password ? password : "";
  SHA1(reinterpret_cast<const uint8_t*>(p), std::strlen(p), digest);
  createKey(digest, schedule);
  Wipe(digest, sizeof digest);
}

// *step is set ahead of each check, so an early return already names the one that failed.
int ReadLoginReply(const uint8_t* reply, size_t length, const uint8_t* request, const char* password,
                   std::vector<uint8_t>* record, LoginReplyStep* step) {
  *step = LoginReplyStep::kCheck;
  int rc = RspMsgCheck(reply, length, request);
  if (rc) return rc;
  *step = LoginReplyStep::kType;
  if (GetMsgHead(reply).MsgType != AUTH_LOGIN_RSP) return VMS_ERR_MISMATCH;
  // A refusal may come without the fixed part; its code is what counts.
  int ret = 0;
  *step = LoginReplyStep::kTotalLength;
  if (RspRetCode(reply, length, &ret)) return VMS_ERR_LENGTH;
  *step = LoginReplyStep::kRetCode;
  if (ret != 0) return ret;
  *step = LoginReplyStep::kTotalLength;
  if (length < kAuthRspSize) return VMS_ERR_LENGTH;
  uint32_t encryptLen = GetLe32(reply + kRspEncryptLenAt);
  // The full size of the delivered message: MsgLength holds only its low 16 bits.
  if (static_cast<uint64_t>(encryptLen) + kAuthRspSize != length) return VMS_ERR_LENGTH;
  *step = LoginReplyStep::kDecrypt;
  DesKeySchedule ks;
  MakeLoginKey(password, &ks);
  std::vector<uint8_t> plain;
  rc = decrypt(reply + kAuthRspSize, encryptLen, ks, &plain);
  // Wiped before the result is looked at, so the key is cleared on failure too.
  Wipe(&ks, sizeof ks);
  if (rc) return VMS_ERR_DECRYPT;
  *step = LoginReplyStep::kRecordLength;
  // Assumed until the record proves consistent; failures fall through to the wipe below.
  rc = VMS_ERR_LENGTH;
  // The count sits at the end of the fixed part: a shorter record has none.
  if (plain.size() >= kUserRecordFixed) {
    // Two entries need 612 + 2 * 220 = 1052 bytes, and the reply's data length must say the same.
    // As that is compared as 16 bits, 295 entries (65512 bytes) are the most that can match.
    size_t need = kUserRecordFixed + kUserRecordEntry * GetLe16(plain.data() + kRecCountAt);
    if (need == (GetLe32(reply + kRspDataLenAt) & 0xFFFF) && need <= encryptLen) {
      record->assign(plain.begin(), plain.begin() + need);
      rc = 0;
      *step = LoginReplyStep::kNone;
    }
  }
  // Clears the working copy; *record keeps the decrypted data and is the caller's to clear.
  Wipe(plain.data(), plain.size());
  return rc;
}

// Stops at a NUL, at maxChars or at the record's end, so a field filled without a NUL is still
// read correctly; a start beyond the end gives an empty text.
std::string UserRecordText(const uint8_t* record, size_t length, size_t at, size_t maxChars) {
  std::string s;
  for (size_t i = at; i < length && s.size() < maxChars && record[i]; ++i) s.push_back(static_cast<char>(record[i]));
  return s;
}

KDX_LOGIN_RIGHTS RightsFromUserRecord(const uint8_t* record) {
  // Flag number of each right character, record bytes 391 to 401.
  static const int kFlagOf[11] = {3, 1, 6, 2, 0, 5, 9, 10, 8, 4, 7};
  KDX_LOGIN_RIGHTS r;
  std::memset(&r, 0, sizeof r);
  // Record byte 391 sets flag 3 and byte 395 sets flag 0. A character other than '1' leaves the
  // right off.
  for (int i = 0; i < 11; ++i) r.right[kFlagOf[i]] = record[kRecRightsAt + i] == '1' ? 1 : 0;
  r.value = GetLe16(record + kRecValueAt);
  return r;
}

}  // namespace orv
