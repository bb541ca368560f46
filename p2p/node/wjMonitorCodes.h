// The codes a monitor instance's parts share: messages for its thread, event
// records for wjEvent, queue bounds, and the session table's states and flags.
#pragma once

#include <cstdint>

struct CWJMonitorCodes {
  enum : uint32_t {
    SESS_MAX = 32,
    NO_SESS = 0xFFFF,
    // Message codes.
    MSG_TIMER = 0,
    MSG_RESTART = 1,
    MSG_LOGIN_REPLY = 2,
    MSG_CALL_REPLY = 3,
    MSG_SERVER_NOTIFY = 4,
    MSG_PEER_NOTIFY = 5,
    MSG_PEER_SYNC = 6,
    MSG_PEER_REQUEST = 7,
    MSG_PEER_REPLY = 8,
    MSG_PEER_GETINFO = 9,
    MSG_DATA_SYNC = 10,
    MSG_DATA_EVENT = 11,
    MSG_STOP = 256,
    // Event record codes.
    EV_SESSION = 1,
    EV_SERVICE = 2,
    EV_STOP = 256,
    // Queue bounds for what peers can make arrive while the host or the
    // message thread is slow (resolving the server's name, say).
    MSG_PENDING_MAX = 4096,
    EV_PENDING_MAX = 4096,
    // Session flags.
    SF_DATA_SET = 1u << 0,
    SF_IN_STEP = 1u << 1,
    SF_WRITABLE = 0xFu << 8,
    SF_WAITING = 0xFu << 12,
    // A data event found the session out of step: logged once per stretch.
    SF_NO_SYNC_LOGGED = 1u << 16,
    // Session states.
    SS_FREE = 0,
    SS_OPENING = 1,
    SS_CONNECTED = 2,
  };
};

// Milliseconds of the wall clock, truncated to 32 bits, for log lines.
uint32_t wjMonitorStamp();
