// Kit utilities: handle cookies, payload strings, driver buffers, files and
// directories, hashes and their texts, the status-field scrambler, time.
#pragma once

#include <cstdint>

// Buffer descriptor of the transport drivers; the bytes before offset are head
// room in which a sender writes its header in place.
struct WJ_BUF_S {
  uint8_t* data;
  uint32_t offset;
  uint32_t capacity;
  uint32_t length;
  uint32_t extra;
};

struct WJ_DIR_S;  // opaque directory handle

uint32_t wjGetCookieShort(uint32_t old);
uint32_t wjGetCookieLong();
const char* wjStrCharNR(const char* s, char c, uint32_t n);
uint32_t wjStrPush(uint8_t* buf, uint32_t size, const char* s);
const char* wjStrPop(const uint8_t* buf, uint32_t size, uint32_t* used);
char* wjStrConvert(char* s, uint32_t upper);

uint32_t wjBufAlloc(WJ_BUF_S* buf, uint32_t capacity, uint32_t offset);
void wjBufFree(WJ_BUF_S* buf);

uint32_t wjFileRead(const char* path, void* buf, uint32_t* size, uint32_t offset);
// Offset 0xFFFFFFFF creates or truncates the file. 1 only when all *size bytes
// were written; a partial write returns 0 with *size set to the count written.
uint32_t wjFileWrite(const char* path, const void* data, uint32_t* size, uint32_t offset);
uint32_t wjFileInfo(const char* path, uint32_t* size, char* timeText, uint32_t timeSize);
uint32_t wjFileCopy(const char* src, const char* dst, uint32_t unused);
uint32_t wjFileMove(const char* oldPath, const char* newPath);
void wjFileDelete(const char* path);
// Size of the file hashed, 0 for an empty or unreadable file, 0xFFFFFFFF on failure.
uint32_t wjFileHash(const char* path, uint8_t* hash, uint32_t hashSize);
uint32_t wjSplitPath(const char* path, char* drive, char* dir, char* name, char* ext);

uint32_t wjDirCreate(const char* path);
WJ_DIR_S* wjDirOpen(const char* path);
void wjDirClose(WJ_DIR_S* handle);
uint32_t wjDirRead(WJ_DIR_S* handle, uint32_t* isFile, uint32_t* size, char* name, uint32_t nameSize,
                   char* timeText, uint32_t timeSize);
void wjDirDelete(const char* path);
// HOME (or "/var"); 0 with an empty buffer when it does not fit into size.
uint32_t wjDirHome(char* buf, uint32_t size);
uint32_t wjDirSelf(char* buf, uint32_t size);
uint32_t wjDirDownload(char* buf, uint32_t size);

uint32_t wjDataHash(const void* data, uint32_t len, uint8_t* hash, uint32_t hashSize);
uint32_t wjHashToStr(const uint8_t* hash, uint32_t len, char* text, uint32_t textSize);
uint32_t wjStrToHash(const char* text, uint8_t* hash, uint32_t* size);
uint32_t wjBase64Encode(const void* data, uint32_t len, char* text, uint32_t textSize);
uint32_t wjBase64Decode(const char* text, void* buf, uint32_t* size);
uint32_t wjBinToHex(const void* data, uint32_t len, char* text, uint32_t textSize);
uint32_t wjHexToBin(const char* text, void* buf, uint32_t size);

void wjCertCrypt(const uint8_t* in, uint8_t* out, uint32_t len, uint32_t stampA, uint32_t stampB);

uint32_t wjDateTime(char* buf, uint32_t size);
uint32_t wjDateTimeParse(const char* text, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                         uint32_t* minute, uint32_t* second);
void wjSleep(uint32_t ms);
// Milliseconds of the monotonic clock (32 bits, wrapping), as it runs: no test holds or advances it.
uint32_t wjMonotonicMs();

// The kit's clock for ticks and time-outs: milliseconds of the monotonic clock
// (32 bits, wrapping), plus whatever a test has advanced it by.
uint32_t wjTickMs();
void wjTickAdvance(uint32_t ms);
// Tests: on stops the clock (it then moves only by wjTickAdvance), off lets it run again.
void wjTickHold(uint32_t on);
