/*
 * Turns group messages into bytes and back, keeping nothing between calls but what stands in the
 * caller's buffer. RefUpdate and Master share one layout, a header and a single string, so both go
 * through PackNamed and ParseNamed. A RefReply grows in place: wjGroupReplyBegin must come first,
 * and the length each wjGroupReplyAdd returns is the len to give the next one. Parsed names are
 * not copied, so they last only as long as the message they were read from.
 */
#include "p2p/node/wjGroup/wjGroupMsg.h"

#include <cstring>

#include "p2p/transport/wjUtil.h"

namespace {

uint32_t ReadBE16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

void WriteBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Header plus one payload string whose field may take at most field bytes.
uint32_t PackNamed(uint8_t* buf, uint32_t size, uint32_t field, const char* name) {
  if (!buf || !name || size < WJ_GROUP_HEAD) return 0;
  uint32_t room = size - WJ_GROUP_HEAD;
  // The string gets the smaller of its field and what is left of buf: with size 512 a RefUpdate
  // has 496 bytes left but offers only 132.
  if (room > field) room = field;
  uint32_t used = wjStrPush(buf + WJ_GROUP_HEAD, room, name);
  return used ? WJ_GROUP_HEAD + used : 0;
}

uint32_t ParseNamed(const uint8_t* data, uint32_t len, const char** name) {
  if (!data || len < WJ_GROUP_HEAD + 5) return 0;
  const char* s = wjStrPop(data + WJ_GROUP_HEAD, len - WJ_GROUP_HEAD, nullptr);
  // The bound lets a receiver copy the name with its NUL into 128 bytes, as
  // CWJGroupRecv::RefUpdate does.
  if (!s || std::strlen(s) >= WJ_GROUP_NAME_MAX) return 0;
  *name = s;
  return 1;
}

}  // namespace

uint32_t wjGroupPackRefRequest(uint8_t* buf, uint32_t size, uint32_t action) {
  if (!buf || size < WJ_GROUP_HEAD) return 0;
  std::memset(buf, 0, WJ_GROUP_HEAD);
  buf[0] = action ? 1 : 0;
  return WJ_GROUP_HEAD;
}

uint32_t wjGroupParseRefRequest(const uint8_t* data, uint32_t len, uint32_t* action) {
  if (!data || len < WJ_GROUP_HEAD) return 0;
  *action = data[0] ? 1 : 0;
  return 1;
}

uint32_t wjGroupReplyBegin(uint8_t* buf, uint32_t size) {
  if (!buf || size < WJ_GROUP_HEAD) return 0;
  std::memset(buf, 0, WJ_GROUP_HEAD);
  return WJ_GROUP_HEAD;
}

uint32_t wjGroupReplyAdd(uint8_t* buf, uint32_t size, uint32_t len, uint32_t flags, const char* name) {
  if (!buf || !name || len < WJ_GROUP_HEAD) return 0;
  uint32_t limit = size < WJ_GROUP_REPLY_MAX ? size : WJ_GROUP_REPLY_MAX;
  uint32_t count = ReadBE16(buf);
  if (len + 4 > limit || count >= 0xFFFF) return 0;
  // The string goes in first, behind the four bytes kept for flags; flags and count are written
  // only once it fits, so a failed add never shows in the count.
  uint32_t used = wjStrPush(buf + len + 4, limit - len - 4, name);
  if (!used) return 0;
  buf[len] = static_cast<uint8_t>(flags);
  buf[len + 1] = buf[len + 2] = buf[len + 3] = 0;
  WriteBE16(buf, count + 1);
  return len + 4 + used;
}

int32_t wjGroupParseRefReply(const uint8_t* data, uint32_t len, uint32_t* count, WJ_GROUP_ENTRY_S* out,
                             uint32_t max) {
  if (!data || len < WJ_GROUP_HEAD) return -1;
  uint32_t n = ReadBE16(data);
  if (count) *count = n;
  uint32_t pos = WJ_GROUP_HEAD, got = 0;
  // An entry is four bytes, flags and three zeros, and then its string, so fewer than 5 bytes
  // cannot hold one.
  while (got < n && got < max && len - pos >= 5) {
    uint32_t used = 0;
    const char* s = wjStrPop(data + pos + 4, len - pos - 4, &used);
    if (!s) break;
    if (used > WJ_GROUP_REPLY_FIELD) return -1;
    out[got].flags = data[pos];
    out[got].name = s;
    ++got;
    pos += 4 + used;
  }
  return static_cast<int32_t>(got);
}

uint32_t wjGroupPackRefUpdate(uint8_t* buf, uint32_t size, uint32_t action, uint32_t flags, const char* name) {
  uint32_t n = PackNamed(buf, size, WJ_GROUP_UPDATE_FIELD, name);
  if (!n) return 0;
  std::memset(buf, 0, WJ_GROUP_HEAD);
  buf[0] = action ? 1 : 0;
  buf[1] = static_cast<uint8_t>(flags);
  return n;
}

uint32_t wjGroupParseRefUpdate(const uint8_t* data, uint32_t len, uint32_t* action, uint32_t* flags,
                               const char** name) {
  if (!ParseNamed(data, len, name)) return 0;
  *action = data[0] ? 1 : 0;
  *flags = data[1];
  return 1;
}

uint32_t wjGroupPackMaster(uint8_t* buf, uint32_t size, const char* name) {
  uint32_t n = PackNamed(buf, size, WJ_GROUP_MASTER_FIELD, name);
  if (n) std::memset(buf, 0, WJ_GROUP_HEAD);
  return n;
}

uint32_t wjGroupParseMaster(const uint8_t* data, uint32_t len, const char** name) {
  return ParseNamed(data, len, name);
}
