// Records and message forms of the data class: the owner's argument records of
// its buffered methods, the report record of its extension requests, and the
// two session-message forms (code 0 messages, code 1 buffered writes).
#pragma once

#include <cstdint>

enum : uint32_t {
  WJ_CLASS_Data = 4,
  WJ_DATA_CODE_MESSAGE = 0,  // Message (method 32), priority 0
  WJ_DATA_CODE_BUFFER = 1,   // BufWrite (method 40), the write's priority
  WJ_DATA_METHOD_MESSAGE = 32,
  WJ_DATA_METHOD_WRITE = 40,
  WJ_DATA_METHOD_READ = 41,
  WJ_DATA_METHOD_REMAIN = 42,
  WJ_DATA_EXT_MESSAGE = 32,
  WJ_DATA_EXT_ACKED = 40,
  WJ_DATA_EXT_WAITING = 41,
  WJ_DATA_PARAM_TEXT = 2,     // param field of a message sent as text
  WJ_DATA_RECV_SIZE = 16384,  // receive buffer; messages take at most one byte less
};

// Argument of BufWrite and BufRead; its size must match exactly. The data pointer
// takes a full pointer, so the record is 16 bytes on a 32-bit build and 24 on a
// 64-bit one.
struct WJ_DATA_IO_S {
  void* data;
  uint32_t length;
  uint32_t priority;
  uint32_t out;
};

struct WJ_DATA_REMAIN_S {
  uint32_t direction;  // non-zero send side, 0 receive side
  uint32_t priority;
  uint32_t out;
};
static_assert(sizeof(WJ_DATA_REMAIN_S) == 12, "WJ_DATA_REMAIN_S is 12 bytes");

// Data of extension requests 40 and 41.
struct WJ_DATA_EVENT_S {
  uint32_t zero;
  uint32_t priority;
};
static_assert(sizeof(WJ_DATA_EVENT_S) == 8, "WJ_DATA_EVENT_S is 8 bytes");

// The send form of a Message request: size 0 means NUL-terminated text, sent with
// its NUL and param field 2; otherwise the bytes as given, param field 0. Returns
// 0 when data is null.
uint32_t wjDataMessageForm(const void* data, uint32_t size, uint32_t* length, uint32_t* param);

// The form handed to the owner of a received message of len bytes in buf (whose
// capacity is cap): in text mode a NUL is put behind it and counted. Returns the
// length handed over, 0 when the message does not leave room for that NUL.
uint32_t wjDataReceivedForm(uint8_t* buf, uint32_t cap, uint32_t len, uint32_t text);
