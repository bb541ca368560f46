// The four session messages between copies of a group object, built and read
// as plain bytes so that the class logic never touches offsets itself. Every
// message has a 16-byte header; names travel as payload strings.
#pragma once

#include <cstdint>

enum : uint32_t {
  WJ_GROUP_REF_REQUEST = 0,
  WJ_GROUP_REF_REPLY = 1,
  WJ_GROUP_REF_UPDATE = 2,
  WJ_GROUP_MASTER = 3,
};

enum : uint32_t {
  WJ_GROUP_HEAD = 16,
  WJ_GROUP_REPLY_MAX = 32768,  // whole RefReply, header included
  WJ_GROUP_UPDATE_FIELD = 132, // string field of a RefUpdate
  WJ_GROUP_MASTER_FIELD = 256, // string field of a Master
  WJ_GROUP_NAME_MAX = 128,     // a received name must be shorter than this
  WJ_GROUP_REPLY_FIELD = 127,  // longest string field of a RefReply entry
};

// RefRequest: action 1 join, 0 leave. Returns 16, or 0 when buf is too small.
uint32_t wjGroupPackRefRequest(uint8_t* buf, uint32_t size, uint32_t action);
// 1 and *action (0 or 1) when len holds a whole header; 0 otherwise.
uint32_t wjGroupParseRefRequest(const uint8_t* data, uint32_t len, uint32_t* action);

// RefReply, built in place: Begin writes the header, each Add appends one entry
// while it fits (the message stays within min(size, 32768) bytes) and bumps the
// count in bytes 0-1. Add returns the new total length, or 0 when the entry did
// not fit (the message is left as it was).
uint32_t wjGroupReplyBegin(uint8_t* buf, uint32_t size);
uint32_t wjGroupReplyAdd(uint8_t* buf, uint32_t size, uint32_t len, uint32_t flags, const char* name);

// One member of a received RefReply; the name points into the message.
struct WJ_GROUP_ENTRY_S {
  uint32_t flags;
  const char* name;
};
// Reads up to max entries (and no more than the header's count) while at least
// 5 bytes remain; a string field that does not read ends the list. Returns the
// number read into out, or -1 when the message is to be ignored as a whole
// (shorter than the header, or a string field over 127 bytes: a name of 120
// characters or more). *count gets the header's count.
int32_t wjGroupParseRefReply(const uint8_t* data, uint32_t len, uint32_t* count, WJ_GROUP_ENTRY_S* out,
                             uint32_t max);

// RefUpdate: action 1 add, 0 remove, about the named member with its flags'
// low byte. Returns the length, 0 when the name does not fit its field or buf.
uint32_t wjGroupPackRefUpdate(uint8_t* buf, uint32_t size, uint32_t action, uint32_t flags, const char* name);
// 1 with the fields when the message is whole (at least 21 bytes), its string
// reads and the name is shorter than 128 characters; 0 otherwise.
uint32_t wjGroupParseRefUpdate(const uint8_t* data, uint32_t len, uint32_t* action, uint32_t* flags,
                               const char** name);

// Master: the master's name, empty for none.
uint32_t wjGroupPackMaster(uint8_t* buf, uint32_t size, const char* name);
uint32_t wjGroupParseMaster(const uint8_t* data, uint32_t len, const char** name);
