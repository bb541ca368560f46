// Byte layouts of the session layer's packets: init query and reply, data
// fragment header, acknowledgement and loss report. Pure: bytes in, records
// out; the session layer decides what a packet means.
#pragma once

#include <cstdint>

enum : uint8_t {
  WJ_SK_TYPE_INITQ = 1,
  WJ_SK_TYPE_INITR = 2,
  WJ_SK_TYPE_DATA = 5,
  WJ_SK_TYPE_ACK = 6,
};

enum : uint32_t {
  WJ_SK_INIT_SIZE = 140,
  WJ_SK_NAME_SIZE = 128,
  WJ_SK_DATA_HEAD = 24,
  WJ_SK_FRAG_MAX = 1280,
  WJ_SK_ACK_SIZE = 16,
};

// Fragment flags. Receivers act on the first three only.
enum : uint8_t {
  WJ_SK_FLAG_ACKREQ = 1,
  WJ_SK_FLAG_LAST = 2,
  WJ_SK_FLAG_STREAM = 4,
  WJ_SK_FLAG_OPT0 = 8,
  WJ_SK_FLAG_OPT3 = 16,
};

enum : uint8_t { WJ_SK_ACK_KIND_ACK = 0, WJ_SK_ACK_KIND_LOSS = 1 };

struct WJ_SK_INIT_S {
  uint8_t type;           // 1 query, 2 reply
  uint32_t recvStamp;     // what the sender believes is the receiver's stamp
  uint32_t sendStamp;     // the sender's own stamp
  char name[WJ_SK_NAME_SIZE];  // always NUL-terminated, at most 127 characters
};

struct WJ_SK_DATA_S {
  uint8_t flags;
  uint8_t priority;
  uint32_t recvStamp;
  uint32_t sequence;
  uint32_t objectId;
  uint16_t code;
  uint16_t param;
  uint32_t extra;
};

struct WJ_SK_ACK_S {
  uint8_t kind;      // 0 acknowledgement, 1 loss report
  uint8_t priority;
  uint32_t recvStamp;
  uint32_t next;     // next expected sequence number
  uint16_t free;     // free receive slots; 0 in a loss report
};

// Writers fill exactly their packet's size and return it, or 0 when it does not fit.
// A name longer than 127 characters is cut.
uint32_t wjSkInitWrite(uint8_t* out, uint32_t size, const WJ_SK_INIT_S& init);
uint32_t wjSkDataWrite(uint8_t* out, uint32_t size, const WJ_SK_DATA_S& head);
uint32_t wjSkAckWrite(uint8_t* out, uint32_t size, const WJ_SK_ACK_S& ack);

// Readers check the length and the packet's own fixed bytes (type, and the
// ranges a receiver must refuse: priority above 3, unknown ack kind) and return
// false for a packet that is to be ignored.
bool wjSkInitRead(const uint8_t* in, uint32_t len, WJ_SK_INIT_S* init);
bool wjSkDataRead(const uint8_t* in, uint32_t len, WJ_SK_DATA_S* head);
bool wjSkAckRead(const uint8_t* in, uint32_t len, WJ_SK_ACK_S* ack);

// Sequence and receiver stamp of a fragment are written when it goes out, not
// when it is queued: these patch them in place (in points at the fragment header).
void wjSkDataStamp(uint8_t* head, uint32_t recvStamp, uint32_t sequence, bool ackRequest);
