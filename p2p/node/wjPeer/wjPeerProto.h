// Payloads of the messages that two peer classes exchange on the session that
// joins their entries. Pure builders and readers: bytes in, fields out, no node
// state. Multi-byte fields are big-endian; strings are payload strings
// (wjStrPush/wjStrPop). Every reader refuses a text that would not fit the
// fixed field it is copied into.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"

enum : uint16_t {
  WJ_PEER_ACTIVE = 0,
  WJ_PEER_SYNC_REPORT = 1,
  WJ_PEER_SYNC_UPDATE = 2,
  WJ_PEER_LOGIN_REQ = 3,
  WJ_PEER_LOGIN_REPLY = 4,
  WJ_PEER_LOGOUT = 5,
  WJ_PEER_UNUSED6 = 6,  // never sent; ignored on receipt
  WJ_PEER_STATUS_REQ = 7,
  WJ_PEER_STATUS_REPLY = 8,
  WJ_PEER_CALL = 9,
  WJ_PEER_REPLY = 10,
  WJ_PEER_MESSAGE = 11,
  WJ_PEER_ERROR = 12,
  WJ_PEER_NOT_LOGGED = 13,
  WJ_PEER_CODE_MAX = 13,
};

// Largest payloads a sender builds.
enum : uint32_t {
  WJ_PEER_SYNC_MAX = 320,
  WJ_PEER_LOGIN_REQ_MAX = 640,
  WJ_PEER_RECV_MAX = 16383,
};

// Sync report (code 1) and sync update (code 2) share one layout.
struct WJ_PEER_SYNC_S {
  uint32_t handle;   // report: sender's handle or 0; update: responder's handle or 0
  uint32_t time0;    // report: sender's ms time; update: the report's time echoed
  uint32_t time1;    // report: 0; update: responder's ms time
  uint32_t stamp;    // sender's own stamp for this peer pair
  char name[128];
  char group[128];
};

struct WJ_PEER_LOGIN_REQ_S {
  uint32_t selfHandle;    // the client's self object
  uint32_t serverHandle;  // the client's handle of its server peer object
  uint16_t relogin;       // low 16 bits of the client's logged-in counter
  char user[128];
  char password[128];     // or its digest text
  char param[256];
  char client[128];
};

struct WJ_PEER_LOGIN_REPLY_S {
  uint16_t expire;
  uint16_t userCount;  // the server's user count before this login
  uint32_t type;
  char session[128];
  char param[256];
};

struct WJ_PEER_STATUS_REPLY_S {
  uint16_t userCountSealed;  // enciphered count; receivers do not use it
  uint32_t type;
  WJ_ADDR_S addr;
  char proxy[128];
};

// Builders: bytes written into buf, or 0 when the payload does not fit size
// (or a text does not fit the field the receiver reads it into).
uint32_t wjPeerBuildZero(uint8_t* buf, uint32_t size, uint32_t len);  // codes 0 (16), 5 and 13 (4)
uint32_t wjPeerBuildSync(uint8_t* buf, uint32_t size, const WJ_PEER_SYNC_S* sync);
uint32_t wjPeerBuildLoginReq(uint8_t* buf, uint32_t size, const WJ_PEER_LOGIN_REQ_S* req);
uint32_t wjPeerBuildLoginReply(uint8_t* buf, uint32_t size, const WJ_PEER_LOGIN_REPLY_S* reply);
uint32_t wjPeerBuildStatusReq(uint8_t* buf, uint32_t size, const char* name);
uint32_t wjPeerBuildStatusReply(uint8_t* buf, uint32_t size, const WJ_PEER_STATUS_REPLY_S* reply);
// Error forms of codes 4, 8 and 10: the u32 error alone.
uint32_t wjPeerBuildErrorForm(uint8_t* buf, uint32_t size, uint32_t error);
uint32_t wjPeerBuildError(uint8_t* buf, uint32_t size, uint32_t unknownId);  // code 12

// Readers: 1 when the payload has the layout and every text fits, else 0.
uint32_t wjPeerParseSync(const uint8_t* p, uint32_t len, WJ_PEER_SYNC_S* sync);
uint32_t wjPeerParseLoginReq(const uint8_t* p, uint32_t len, WJ_PEER_LOGIN_REQ_S* req);
uint32_t wjPeerParseLoginReply(const uint8_t* p, uint32_t len, WJ_PEER_LOGIN_REPLY_S* reply);
uint32_t wjPeerParseStatusReq(const uint8_t* p, uint32_t len, char* name, uint32_t nameSize);
// Status reply success form. A payload of 36 bytes or less is no success form
// (the asked-for peer counts as offline); the reader gives 0 for it.
uint32_t wjPeerParseStatusReply(const uint8_t* p, uint32_t len, WJ_PEER_STATUS_REPLY_S* reply);
uint32_t wjPeerParseErrorForm(const uint8_t* p, uint32_t len, uint32_t* error);  // exactly 4 bytes
uint32_t wjPeerParseError(const uint8_t* p, uint32_t len, uint32_t* unknownId);  // exactly 16 bytes

// Keyed digest that binds data to one pair of peers: each byte is mixed with
// the two stamps of the pair (form 1 generating, 0 verifying), then SHA-256.
// The generating form at one end equals the verifying form at the other.
// scratch holds at least size bytes. 1 with 32 in *digestSize, or 0.
uint32_t wjPeerDigest(uint32_t ownStamp, uint32_t peerStamp, uint32_t form, const void* data, uint32_t size,
                      uint8_t* scratch, uint8_t* digest, uint32_t* digestSize);

// Who may send what. The sender is known by the session a message came on.
enum : uint32_t { WJ_PEER_DROP = 0, WJ_PEER_TAKE = 1, WJ_PEER_ANSWER_13 = 2 };
struct WJ_PEER_FROM_S {
  uint32_t server;      // this node's role: non-zero = server
  uint32_t status;      // the sender's entry status
  uint32_t trusted;     // client role: server entry, server-flagged peer, or logged in and status >= 2
  uint32_t fromServer;  // client role: the sender is the server entry
};
// Login replies (4), status replies (8) and "not logged in" (13) answer what a
// client asked of its server, so a client takes them from the server entry only.
uint32_t wjPeerAccept(uint32_t code, const WJ_PEER_FROM_S* from, uint32_t len);
// Whether an accepted message counts as the sender's activity.
uint32_t wjPeerRefreshes(uint32_t code);

// Names of peers known only by their address: "_PEER_", a colon, the canonical
// address text. A name is in this form when the text before its first colon is
// exactly "_PEER_"; such names are never synchronised with peers.
uint32_t wjPeerIsAddrName(const char* name);
// The address name into buf (at least 128 bytes; the address text takes at most 121).
uint32_t wjPeerAddrName(const WJ_ADDR_S* addr, char* buf, uint32_t size);
