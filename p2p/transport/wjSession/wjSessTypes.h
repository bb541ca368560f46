// The record of one session and the flag words the session layer's parts
// share. A part takes these names in by deriving from WjSessTypes, which holds
// nothing but types, constants and the static helpers that read a fragment's
// header and a session handle's parts.
#pragma once

#include <cstdint>

#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjSession/wjSessPath.h"
#include "p2p/transport/wjSocketBuf.h"
#include "p2p/transport/wjSocketWire.h"
#include "p2p/transport/wjString.h"
#include "p2p/transport/wjTQue.h"

// A session as the path knows it: its slot's index and cookie.
using WjSessPathHandle = WjHandle<struct WjSessPathHandleTag>;

struct WjSessTypes {
  static WjSessPathHandle PathHandle(uint32_t index, uint16_t cookie) {
    return WjSessPathHandle::FromRaw((index << 16) | cookie);
  }
  static uint32_t PathIndex(WjSessPathHandle h) { return h.Raw() >> 16; }
  static uint16_t PathCookie(WjSessPathHandle h) { return static_cast<uint16_t>(h.Raw() & 0xFFFFu); }

  // A fragment's fields as they sit in its header (the wire layout is wjSocketWire's).
  static uint8_t* Head(const WJ_BUF_S& b) { return b.data + b.offset; }
  static uint8_t FragFlags(const CWJSocketBufPool::BUF_S* b) { return b->buf.data[b->buf.offset + 2]; }
  static uint32_t Payload(const CWJSocketBufPool::BUF_S* b) { return b->buf.length - WJ_SK_DATA_HEAD; }
  static uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
  static uint32_t Get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
  }
  static uint32_t FragObject(const CWJSocketBufPool::BUF_S* b) { return Get32(Head(b->buf) + 12); }
  static uint16_t FragCode(const CWJSocketBufPool::BUF_S* b) { return Get16(Head(b->buf) + 16); }

  typedef CWJSocketBufPool::BUF_S BUF_S;
  typedef IWJSocketPath::PEER_S PEER_S;

  struct LINK_S {
    int32_t prev;
    int32_t next;
    uint32_t on;
  };
  struct LIST_S {
    int32_t head;
    int32_t tail;
  };

  struct SEND_CH_S {
    wjTQue<BUF_S*> queue;
    uint32_t base;
    uint32_t ackBytes;
    uint32_t lastLoss;
    uint16_t sent;
    uint16_t acked;
    uint16_t window;
    uint16_t credit;
    uint16_t ackCount;
    uint16_t probeTicks;
    uint16_t lossTicks;
    uint16_t zeroWin;
    uint16_t growthDebt;
  };
  struct RECV_CH_S {
    wjTQue<BUF_S*> queue;
    uint32_t base;  // this side's number of the head slot
    uint16_t count;
    uint16_t advFree;
    uint16_t updTicks;
    // This side's number of the peer's sequence 0. A new count from the peer
    // begins behind the whole messages that are kept from the one before.
    uint32_t shift;
  };
  // The channels of a slot and their rings, made when the slot is taken: a
  // table of idle slots holds none.
  struct CHANNELS_S {
    SEND_CH_S send[4];
    RECV_CH_S recv[4];
  };

  // Local stamps a session remembers: the peer names one in every packet, and
  // which one tells what it belongs to.
  enum : uint32_t { kStamps = 8 };
  struct STAMP_S {
    uint32_t stamp;
    uint32_t gen;  // order of making, 1 for the first
  };
  // Ticks: a peer silent this long while a query from an unknown stamp comes
  // may be gone; the least time between two challenges; the longest an own
  // restart waits for what it sent to be acknowledged and off the path;
  // queries sent before a reply held back for them goes out anyway.
  enum : uint32_t { kSilentTicks = 20, kChallengeTicks = 40, kRestartWaitTicks = 60, kHeldReplyQueries = 3 };
  // What a pending reply does: answers again, or begins a new count from the
  // peer under a stamp of its own.
  enum : uint8_t { REPLY_ANSWER = 0, REPLY_FRESH = 1 };
  // Session dispatch flags; the same bits in the global flags mark a pass over the list.
  enum : uint32_t {
    D_SEND = 0x1,
    D_LOSS = 0x2,
    D_RECV = 0x4,
    D_ACK = 0x8,
    D_REPLY = 0x10,
    D_EST = 0x20,
    D_INIT = 0x100,
    D_READ = 0x200,
    D_FREE = 0x400,
    D_DROP = 0x800,
    G_SESSIONS = 0xFFF,
    G_PENDING = 0x1000,
    G_TIMER = 0x10000,
    G_REPORT = 0x20000,
    // SockEventData wakes the thread only for these.
    G_WAKE_DATA = 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x1000,
  };
  // Timer flags: per channel 1-4, per session 1-8.
  enum : uint32_t { T_WIN = 1, T_UNACK = 2, T_LOSS = 4, T_INIT = 8 };
  enum : uint32_t { INIT_NONE = 0, INIT_QUERY = 1, INIT_DONE = 2 };

  // What the handshake knows of a session: the stamps of both sides, where
  // the handshake stands, and the ticks its waits are measured from.
  struct SHAKE_S {
    uint32_t localStamp;
    uint32_t remoteStamp;
    uint32_t initState;
    uint32_t recvHold;
    uint32_t initTicks;
    // Every stamp this side made for the session, newest first (the local
    // stamp). Each count of fragments is told by the stamps the other side
    // names: the peer's fragments count for the receive side when they name
    // a stamp made at or after `dataGen` (the reply that began the peer's
    // present count, `recvGen`); its acknowledgements count for the send side when they
    // name one made at or after `sendGen` (the query whose reply reset the
    // peer's receive side). Anything else is late, or a stranger's.
    STAMP_S stamps[kStamps];
    uint32_t stampGen;
    uint32_t recvGen;
    // The stamp the query last answered with a new count named: the peer's
    // queries naming it are that handshake's, later ones a new restart.
    uint32_t answeredGen;
    uint8_t answeredSet;
    uint32_t dataGen;      // fragments count from this stamp on (0 in the peer's first count)
    uint32_t lastDataGen;  // the stamp the peer's last fragment of this count named (0: none yet)
    uint32_t lastSeenGen;  // the stamp the peer's last fragment or acknowledgement named
    uint32_t sendGen;
    uint32_t queryGen;    // the stamp when this side's handshake under way began
    uint32_t replyGen;    // the stamp of this side's last reply
    uint8_t replyMode;    // REPLY_*, for the reply step
    uint8_t replyHeld;    // the reply waits for this side's own handshake
    uint8_t restartWait;  // an own restart waits for its fragments to be acknowledged
    uint32_t restartTick;
    uint32_t lastTx;       // tick of this side's last fragment out
    uint32_t rttTicks;     // the last handshake's round trip
    uint32_t lastValid;    // tick of the peer's last packet that counted
    uint32_t challengeAt;  // tick from which a challenge may go out again
  };

  struct SOCK_S {
    LINK_S lSlot;
    LINK_S lDisp;
    LINK_S lTimer;
    PEER_S* peer;
    uint16_t inUse;
    uint16_t cookie;
    uint16_t timerMask;
    uint16_t idleTicks;
    uint32_t dispFlags;
    uint32_t timerFlags;
    uint32_t peerParam;
    WJ_STRING peerName;
    uint32_t chDisp[4];
    uint32_t chTimer[4];
    CHANNELS_S* ch;  // while in use
    SHAKE_S shake;
  };
};
