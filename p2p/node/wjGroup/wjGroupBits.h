// The bits of the group class: the group flag word an owner gives to ObjectAdd,
// the member flags, how a member came in and the pending work. Shared by the
// class's front and its parts.
#pragma once

#include <cstdint>

struct WjGroupBits {
  // Group flag word given to ObjectAdd.
  enum : uint32_t {
    FLAG_REPORT = 0x01,  // member changes go to the owner
    FLAG_MASTER = 0x02,  // Master requests and announcements are taken
    FLAG_HOST = 0x04,    // takes joins and leaves, answers with the member list
    FLAG_RING = 0x08,    // members are told only about their near members
    FLAG_MODIFY = 0x10,  // member updates are taken from any member
    FLAG_INDEX = 0x20,   // members are found through a name index
    FLAG_OFFLINE = 0x40, // a member goes as soon as its peer goes offline
  };
  // Member flags above the application's low byte.
  enum : uint32_t {
    MEMBER_ALL = 0x100,       // told about every member
    MEMBER_ANNOUNCED = 0x200, // announced to every member
    MEMBER_MUTE = 0x400,      // told nothing
    MEMBER_HIDDEN = 0x800,    // never announced, never listed
  };
  // How a member came in.
  enum : uint32_t { STATUS_JOINED = 1, STATUS_LEARNED = 2, STATUS_MODIFY = 4 };
  // Pending work: the group's join request, and the member bits.
  enum : uint32_t {
    PEND_JOIN = 0x01,
    PEND_ADD = 0x04,
    PEND_REMOVE = 0x08,
    PEND_SYNC_ON = 0x10,
    PEND_SYNC_OFF = 0x20,
    PEND_MASTER = 0x40,
    PEND_REPLY = 0x80,
    PEND_MEMBER_BITS = 0xFC,
  };
  enum : uint32_t { NAME_BUCKETS = 32, DEFAULT_NEAR = 6 };
  enum : uint32_t { STATE_ACTIVE = 1, STATE_MASTER_HERE = 2 };
};
