// The 24-byte "SVPI" head shared by the VMS protocol (TCP) and the media-server control protocol
// (UDP). Pure codec: every multi-byte field is little-endian on the wire, whatever the host.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct MSMsgHead_t {
  uint32_t magic;        // MSMSGMAGIC
  uint8_t ZipType;       // VMS: 4 plain, 5 zlib; media server: 1 plain, 2 zlib
  uint8_t MsgVersion;    // VMS 3; media server 1
  uint16_t MsgLength;    // the whole message as it travels (head + body as sent)
  uint32_t LengthNoZip;  // the whole message with its body uncompressed
  uint32_t MsgType;
  uint32_t Param1;
  uint32_t Param2;
};
#pragma pack(pop)
static_assert(sizeof(MSMsgHead_t) == 24, "MSMsgHead_t size");
static_assert(offsetof(MSMsgHead_t, ZipType) == 4, "MSMsgHead_t ZipType");
static_assert(offsetof(MSMsgHead_t, MsgLength) == 6, "MSMsgHead_t MsgLength");
static_assert(offsetof(MSMsgHead_t, LengthNoZip) == 8, "MSMsgHead_t LengthNoZip");
static_assert(offsetof(MSMsgHead_t, MsgType) == 12, "MSMsgHead_t MsgType");
static_assert(offsetof(MSMsgHead_t, Param2) == 20, "MSMsgHead_t Param2");

constexpr uint32_t MSMSGMAGIC = 0x49505653;  // "SVPI" in memory order
constexpr size_t kMsgHeadSize = sizeof(MSMsgHead_t);

// Head kinds by path.
constexpr uint8_t kVmsZipPlain = 4, kVmsZipZlib = 5, kVmsMsgVersion = 3;
constexpr uint8_t kMsZipPlain = 1, kMsZipZlib = 2, kMsMsgVersion = 1;

namespace orv {

inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The head from its 24 wire bytes, and back.
MSMsgHead_t GetMsgHead(const uint8_t* in);
void PutMsgHead(const MSMsgHead_t& head, uint8_t* out);

// The VMS accepts 4/3 (plain) and 5/3 (zlib): the 16-bit word at offset 4 with its lowest bit
// cleared is 0x0304.
inline bool IsVmsHeadKind(const MSMsgHead_t& h) {
  return ((h.ZipType | (h.MsgVersion << 8)) & ~1) == 0x0304;
}
// The media-server client accepts 2/1 only.
inline bool IsMsHeadKind(const MSMsgHead_t& h) { return h.ZipType == kMsZipZlib && h.MsgVersion == kMsMsgVersion; }

// Offset of the first magic in p[0..n), searched byte by byte so that a misaligned stream
// resynchronises. Without a whole magic: the offset from which a magic may still begin once more
// bytes arrive (n less the length of the longest tail that is a prefix of the magic).
size_t FindMsgMagic(const uint8_t* p, size_t n);

}  // namespace orv
