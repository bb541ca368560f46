// The group class as the owner of a group object sees it: the object's method
// numbers, the requests the class makes of the owner, and their records. It needs
// no other header of the kit.
#pragma once

#include <cstdint>

// Methods of a group object.
enum : uint32_t {
  WJ_GROUP_METHOD_SETOPTION = 2,
  WJ_GROUP_METHOD_MODIFY = 32,
  WJ_GROUP_METHOD_MASTER = 34,
};

// Extension requests to the group object's owner.
enum : uint32_t {
  WJ_GROUP_EXT_DEBUG = 31,
  WJ_GROUP_EXT_MEMBERS = 33,
  WJ_GROUP_EXT_MASTER = 34,
};

// SetOption record: item 0 is the near count, as decimal text.
struct WJ_GROUP_OPTION_S {
  uint32_t item;
  char value[256];
};
static_assert(sizeof(WJ_GROUP_OPTION_S) == 260, "WJ_GROUP_OPTION_S is 260 bytes");

// One member of a Modify request and of a member change report.
struct WJ_GROUP_PEER_S {
  char name[128];
  uint32_t flags;
};
static_assert(sizeof(WJ_GROUP_PEER_S) == 132, "WJ_GROUP_PEER_S is 132 bytes");

// Modify request head (action 1 add, 0 remove), followed by count WJ_GROUP_PEER_S.
struct WJ_GROUP_MODIFY_S {
  uint16_t action;
  uint16_t count;
};
static_assert(sizeof(WJ_GROUP_MODIFY_S) == 4, "WJ_GROUP_MODIFY_S is 4 bytes");

// Member change report head, followed by count WJ_GROUP_PEER_S.
struct WJ_GROUP_REPORT_S {
  uint32_t members;  // after the change
  uint16_t action;
  uint16_t count;
};
static_assert(sizeof(WJ_GROUP_REPORT_S) == 8, "WJ_GROUP_REPORT_S is 8 bytes");
