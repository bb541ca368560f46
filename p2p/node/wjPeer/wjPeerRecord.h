// Records and texts the peer class exchanges with the application: fixed
// binary records in host order (markup flag clear) or markup texts (flag set).
// Readers answer 0, or 2 (the node's bad-data result) for a wrong size, a text
// field without its NUL, a missing element or an over-long value. Builders
// escape every value in markup, so no value can add fields; they return the
// length written (a markup text's length without its NUL), 0 when it does not fit.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"

enum : uint32_t {
  WJ_PEER_REC_LOGIN = 512,         // application's login request
  WJ_PEER_REC_OWNER_LOGIN = 660,   // a client's login, to the server's owner
  WJ_PEER_REC_LOGIN_ANSWER = 392,  // the owner's answer, and the result to the client's owner
  WJ_PEER_REC_NAME = 128,          // logout and status query to the owner
  WJ_PEER_REC_STATUS = 152,        // the owner's status answer
  WJ_PEER_TEXT_MAX = 1024,
};

struct WJ_PEER_LOGIN_S {
  char user[128];
  char password[128];
  char param[256];
};

struct WJ_PEER_ANSWER_S {
  uint32_t expire;
  uint32_t type;
  char session[128];
  char param[256];
};

struct WJ_PEER_OWNER_STATUS_S {
  uint32_t type;
  WJ_ADDR_S addr;
  char proxy[128];
};

// size WJ_PEER_REC_LOGIN (binary) or 0 (markup text "User", "Pass", "Param").
uint32_t wjPeerReadLogin(uint32_t markup, const void* data, uint32_t size, WJ_PEER_LOGIN_S* out);
uint32_t wjPeerBuildOwnerLogin(uint32_t markup, const WJ_ADDR_S* addr, const WJ_PEER_LOGIN_S* login,
                               const char* client, uint8_t* buf, uint32_t size);
// The owner's answer to a login: binary Expire is the first two bytes, Type at 4.
uint32_t wjPeerReadLoginAnswer(uint32_t markup, const void* data, uint32_t size, WJ_PEER_ANSWER_S* out);
uint32_t wjPeerBuildLoginResult(uint32_t markup, const WJ_PEER_ANSWER_S* result, uint8_t* buf, uint32_t size);
uint32_t wjPeerBuildNameRecord(uint32_t markup, const char* name, uint8_t* buf, uint32_t size);
uint32_t wjPeerReadOwnerStatus(uint32_t markup, const void* data, uint32_t size, WJ_PEER_OWNER_STATUS_S* out);
// SetAddr: 148 bytes (WJ_ADDR_S Addr, Proxy[128]) or "Addr" (canonical text), "Proxy".
struct WJ_PEER_SETADDR_S {
  WJ_ADDR_S addr;
  char proxy[128];
};
uint32_t wjPeerReadSetAddr(uint32_t markup, const void* data, uint32_t size, WJ_PEER_SETADDR_S* out);
uint32_t wjPeerBuildErrorText(uint32_t markup, uint32_t method, uint32_t error, uint8_t* buf, uint32_t size);

// Connection information of a peer (GetInfo's answer): 128 bytes or markup.
struct WJ_PEER_CONN_INFO_S {
  uint32_t type;
  uint32_t through;
  WJ_ADDR_S proxy, addrLcl, addrRmt, tunnelLcl, tunnelRmt, privateRmt;
};
uint32_t wjPeerBuildConnInfo(uint32_t markup, const WJ_PEER_CONN_INFO_S* info, uint8_t* buf, uint32_t size);

// DigGen and DigVerify: 384 bytes (Data[256], Value[128]) or "Data", "Value".
struct WJ_PEER_DIGEST_REQ_S {
  char data[256];
  char value[128];
};
uint32_t wjPeerReadDigestReq(uint32_t markup, const void* data, uint32_t size, WJ_PEER_DIGEST_REQ_S* out);
uint32_t wjPeerBuildDigestReply(uint32_t markup, const char* value, uint8_t* buf, uint32_t size);

// CheckInfo: 260 bytes (u32 Check, Value[128], Option[128]) or "Check", "Value", "Option".
struct WJ_PEER_CHECK_S {
  uint32_t check;
  char value[128];
  char option[128];  // itself markup: "Mask", "Opera"
};
uint32_t wjPeerReadCheck(uint32_t markup, const void* data, uint32_t size, WJ_PEER_CHECK_S* out);
// 0 true; 6 the status check is false; 21 the type check is false; 2 bad data.
uint32_t wjPeerCheck(const WJ_PEER_CHECK_S* check, uint32_t status, uint32_t type);
