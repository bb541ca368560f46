/*
 * Gathers the system services the rest of the kit calls: random cookies, packed strings, buffers,
 * files, directories, hashes, text encodings and clocks. Most calls return 1 for success and 0 for
 * failure; wjFileHash and the cookie and clock calls have results of their own. Paths pass through
 * CWJAutoString, whose Str2 text goes to the system, while names that come from the system are
 * handed back as its Str1 text. The only state shared between calls is the set of tick atomics,
 * which let wjTickMs be held or moved ahead of the monotonic clock, and a counter behind the long
 * cookies.
 */
#include "p2p/transport/wjUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "mbedtls/base64.h"
#include "mbedtls/sha256.h"
#include "p2p/transport/wjString.h"

// The path is kept beside the open stream because readdir yields bare names, and wjDirRead needs a
// full path to stat each one.
struct WJ_DIR_S {
  DIR* dir;
  WJ_STRING path;
};

namespace {

// Byte by byte, so neither the host's byte order nor the alignment of p matters: 0x01020304 is
// stored as 01 02 03 04.
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Writes t as date-time text; its length, or 0 when it does not fit with its NUL.
uint32_t TimeText(time_t t, char* buf, uint32_t size) {
  struct tm tmv;
  if (!buf || size == 0 || !localtime_r(&t, &tmv)) return 0;
  int n = std::snprintf(buf, size, "%04u-%02u-%02u,%02u:%02u:%02u", static_cast<unsigned>(tmv.tm_year + 1900),
                        static_cast<unsigned>(tmv.tm_mon + 1), static_cast<unsigned>(tmv.tm_mday),
                        static_cast<unsigned>(tmv.tm_hour), static_cast<unsigned>(tmv.tm_min),
                        static_cast<unsigned>(tmv.tm_sec));
  // snprintf returns the length it wanted, so a result of size or more means cut text. With a
  // four-digit year the text has 19 characters and needs 20 bytes.
  if (n < 1 || static_cast<uint32_t>(n) >= size) return 0;
  return static_cast<uint32_t>(n);
}

// Copies s into buf, cut to size - 1 characters.
void CopyCut(char* buf, uint32_t size, const char* s) {
  if (!buf || size == 0) return;
  size_t n = std::strlen(s);
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, s, n);
  buf[n] = 0;
}

// Added to every tick in 32-bit arithmetic that wraps, so a subtraction works as a negative
// offset.
std::atomic<uint32_t> g_tickOffset{0};
// While held the clock stands still except for what a test advances.
std::atomic<uint32_t> g_tickHeld{0};
std::atomic<uint32_t> g_tickHeldAt{0};

// Standard base64 text: whole groups of four alphabet characters, with at most
// two '=' closing the last group. The library's decoder alone takes truncated
// groups as success and drops their bytes.
bool IsBase64Text(const char* text, size_t n) {
  // Empty text passes. "QUI=" passes with one pad; "====" fails, since only two closing signs are
  // taken as padding and the first two are then checked against the alphabet.
  if (n % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < n - pad; ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return true;
}

}  // namespace

uint32_t wjGetCookieShort(uint32_t old) {
  // Handles name sessions and data objects ("DAT:%u/%u") that peers must not
  // guess, so their cookies come from the same source as the long stamps.
  uint32_t v;
  // Drawn again on 0 and on the old value, so a slot's new cookie always differs from the one
  // before and a handle made with the old one no longer matches.
  do {
    v = wjGetCookieLong() & 0xFFFFu;
  } while (v == 0 || v == old);
  return v;
}

uint32_t wjGetCookieLong() {
  // Session and peer stamps prove that a packet comes from the peer that saw the
  // handshake: they must not be guessable from the time, so they come from the
  // system's random source. 0 means "no stamp known" on the wire, so it is never drawn.
  uint32_t v = 0;
  while (v == 0) {
    ssize_t n = getrandom(&v, sizeof v, 0);
    if (n != static_cast<ssize_t>(sizeof v)) {
      if (n < 0 && errno == EINTR) continue;
      // No random source at all: the stamp still differs per call.
      static std::atomic<uint32_t> s_fallback{0x9E3779B9u};
      v = s_fallback.fetch_add(0x9E3779B9u) ^ static_cast<uint32_t>(std::rand());
    }
  }
  return v;
}

const char* wjStrCharNR(const char* s, char c, uint32_t n) {
  if (!s) return nullptr;
  // The scan never starts past the text's NUL: a count larger than the text
  // would read beyond it.
  const size_t len = strnlen(s, n);
  // The NUL is included in the scan, so c may be 0. For "a/b/c" and '/', n = 100 is cut to 6 and
  // the scan down from index 5 finds index 3; n = 3 stays and finds index 1.
  if (len < n) n = static_cast<uint32_t>(len + 1);
  for (uint32_t i = n; i > 0; --i)
    if (s[i - 1] == c) return s + i - 1;
  return nullptr;
}

uint32_t wjStrPush(uint8_t* buf, uint32_t size, const char* s) {
  if (!buf || !s) return 0;
  // The packed form is a big-endian length that counts the NUL, the text, then zeros up to a
  // multiple of four. "abc" has length 4 and takes 8 bytes in all; "abcd" has length 5, is padded
  // to 8 and takes 12.
  uint64_t len = std::strlen(s) + 1;
  uint64_t padded = (len + 3) & ~static_cast<uint64_t>(3);
  if (4 + padded > size) return 0;
  PutBE32(buf, static_cast<uint32_t>(len));
  std::memcpy(buf + 4, s, len);
  std::memset(buf + 4 + len, 0, padded - len);
  return static_cast<uint32_t>(4 + padded);
}

const char* wjStrPop(const uint8_t* buf, uint32_t size, uint32_t* used) {
  if (!buf || size < 4) return nullptr;
  // The length comes from the buffer and may be anything. In 64 bits 0xFFFFFFFF rounds up to
  // 0x100000000 and fails the size test; in 32 bits it would wrap to 0 and pass.
  uint64_t len = GetBE32(buf);
  if (len == 0) return nullptr;
  uint64_t padded = (len + 3) & ~static_cast<uint64_t>(3);
  if (4 + padded > size) return nullptr;
  // The result points into buf and is used as a C string, so a NUL must lie within the stated
  // length. It lives only as long as buf does.
  if (!std::memchr(buf + 4, 0, len)) return nullptr;
  if (used) *used = static_cast<uint32_t>(4 + padded);
  return reinterpret_cast<const char*>(buf + 4);
}

char* wjStrConvert(char* s, uint32_t upper) {
  if (!s) return s;
  for (char* p = s; *p; ++p) {
    // Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters
    // are kept.
    unsigned char c = static_cast<unsigned char>(*p);
    if (upper && c >= 'a' && c <= 'z') *p = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') *p = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

uint32_t wjBufAlloc(WJ_BUF_S* buf, uint32_t capacity, uint32_t offset) {
  if (!buf) return 0;
  // A capacity of 0 still gets one byte, so that data is non-null after success. The old pointer
  // is overwritten, not freed: a buffer that holds memory goes through wjBufFree first. The new
  // bytes are not initialised.
  buf->data = new (std::nothrow) uint8_t[capacity ? capacity : 1];
  if (!buf->data) return 0;
  buf->offset = offset;
  buf->capacity = capacity;
  buf->length = 0;
  buf->extra = 0;
  return 1;
}

void wjBufFree(WJ_BUF_S* buf) {
  if (!buf || !buf->data) return;
  delete[] buf->data;
  buf->data = nullptr;
  buf->offset = buf->capacity = buf->length = buf->extra = 0;
}

// ---- files ----

uint32_t wjFileRead(const char* path, void* buf, uint32_t* size, uint32_t offset) {
  // The size is the room on entry and the count read on success. With a size of 0 buf may be null,
  // and the call only tests that the file opens.
  if (!path || !size || (!buf && *size)) return 0;
  CWJAutoString sys(path, 1, 1);
  FILE* f = std::fopen(sys.Str2(), "rb");
  if (!f) return 0;
  if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
    std::fclose(f);
    return 0;
  }
  size_t got = *size ? std::fread(buf, 1, *size, f) : 0;
  // Fewer bytes than asked for is an error only if the stream says so; at the end of the file it
  // is a success, with a count of 0 when the offset lies beyond it.
  bool bad = got < *size && std::ferror(f);
  std::fclose(f);
  if (bad) return 0;
  *size = static_cast<uint32_t>(got);
  return 1;
}

uint32_t wjFileWrite(const char* path, const void* data, uint32_t* size, uint32_t offset) {
  if (!path || !size) return 0;
  // Null data counts as no bytes: the file is still created or emptied, but the result is 0, as
  // for a size of 0.
  uint32_t want = data ? *size : 0;
  CWJAutoString sys(path, 1, 1);
  // Offset 0xFFFFFFFF replaces the whole file. Any other offset, 0 included, keeps what is there:
  // 3 bytes written at 0 over a 10-byte file leave 10 bytes.
  int flags = offset == 0xFFFFFFFFu ? (O_WRONLY | O_CREAT | O_TRUNC) : (O_WRONLY | O_CREAT);
  int fd = ::open(sys.Str2(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    *size = 0;
    return 0;
  }
  if (offset != 0xFFFFFFFFu && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
    ::close(fd);
    *size = 0;
    return 0;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  // One write may take only part of the data, so the rest is offered again until it is done or an
  // error stops it.
  while (done < want) {
    ssize_t n = ::write(fd, p + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  bool closed = ::close(fd) == 0;
  *size = done;
  // A short write (disk full, file size limit) or a failed close is a failure.
  return want > 0 && done == want && closed ? 1 : 0;
}

uint32_t wjFileInfo(const char* path, uint32_t* size, char* timeText, uint32_t timeSize) {
  if (!path) return 0;
  CWJAutoString sys(path, 1, 1);
  struct stat st;
  if (::stat(sys.Str2(), &st) != 0) return 0;
  if (size) *size = static_cast<uint32_t>(st.st_size);
  if (!timeText) return 1;
  if (timeSize) timeText[0] = 0;
  // A time buffer that is too small makes the call fail, although the size has been stored by
  // then.
  return TimeText(st.st_mtime, timeText, timeSize) ? 1 : 0;
}

uint32_t wjFileCopy(const char* src, const char* dst, uint32_t) {
  if (!src || !dst) return 0;
  CWJAutoString s(src, 1, 1), d(dst, 1, 1);
  FILE* in = std::fopen(s.Str2(), "rb");
  if (!in) return 0;
  FILE* out = std::fopen(d.Str2(), "wb");
  if (!out) {
    std::fclose(in);
    return 0;
  }
  char block[4096];
  bool ok = true;
  for (;;) {
    size_t n = std::fread(block, 1, sizeof block, in);
    if (n > 0 && std::fwrite(block, 1, n, out) != n) {
      ok = false;
      break;
    }
    // A short block is either the end or a read error, which ferror tells apart. A file of 10000
    // bytes comes as 4096, 4096 and 1808.
    if (n < sizeof block) {
      ok = !std::ferror(in);
      break;
    }
  }
  std::fclose(in);
  // The last buffered bytes reach the file only here, so a full disk may show up first in this
  // result. A failed copy leaves the partial target behind.
  if (std::fclose(out) != 0) ok = false;
  return ok ? 1 : 0;
}

uint32_t wjFileMove(const char* oldPath, const char* newPath) {
  if (!oldPath || !newPath) return 0;
  CWJAutoString o(oldPath, 1, 1), n(newPath, 1, 1);
  // An existing target file is replaced in one step. A move to another file system fails, because
  // rename does not copy.
  return std::rename(o.Str2(), n.Str2()) == 0 ? 1 : 0;
}

void wjFileDelete(const char* path) {
  if (!path) return;
  CWJAutoString sys(path, 1, 1);
  ::unlink(sys.Str2());
}

uint32_t wjFileHash(const char* path, uint8_t* hash, uint32_t hashSize) {
  // Three kinds of result: the file's length, 0 for a missing or empty file, and 0xFFFFFFFF for an
  // error. An empty file still fills in the hash of no bytes, while a missing one leaves hash as
  // it was.
  if (!hash || hashSize < 32) return 0xFFFFFFFFu;
  if (!path) return 0;
  CWJAutoString sys(path, 1, 1);
  struct stat st;
  if (::stat(sys.Str2(), &st) != 0) return 0;
  // mmap refuses a length of 0, so an empty file is hashed without a mapping.
  if (st.st_size == 0) {
    mbedtls_sha256_ret(nullptr, 0, hash, 0);
    return 0;
  }
  int fd = ::open(sys.Str2(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0xFFFFFFFFu;
  size_t len = static_cast<size_t>(st.st_size);
  // The mapping stays valid after its descriptor is closed, which keeps the error paths below
  // short.
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0xFFFFFFFFu;
  int rc = mbedtls_sha256_ret(static_cast<const unsigned char*>(map), len, hash, 0);
  ::munmap(map, len);
  return rc == 0 ? static_cast<uint32_t>(len) : 0xFFFFFFFFu;
}

// "/sd/log/a.tar.gz" gives dir "/sd/log", name "a.tar" and ext ".gz"; drive is always empty.
// Outputs may be null, but dir and name must have room for 1024 bytes and ext for 64. A part that
// does not fit is left empty rather than cut.
uint32_t wjSplitPath(const char* path, char* drive, char* dir, char* name, char* ext) {
  if (!path) path = "";
  const char* slash = std::strrchr(path, '/');
  const char* dot = std::strrchr(path, '.');
  const char* end = path + std::strlen(path);
  if (drive) drive[0] = 0;
  if (ext) {
    ext[0] = 0;
    if (dot && end - dot < 64) CopyCut(ext, 64, dot);
  }
  if (name) {
    name[0] = 0;
    const char* from = slash ? slash + 1 : path;
    // A dot before the last slash belongs to a directory, so the name then runs to the end of the
    // path.
    const char* to = dot && dot >= from ? dot : end;
    if (to - from < 1024) {
      std::memcpy(name, from, static_cast<size_t>(to - from));
      name[to - from] = 0;
    }
  }
  if (dir) {
    dir[0] = 0;
    if (slash && slash - path < 1024) {
      std::memcpy(dir, path, static_cast<size_t>(slash - path));
      dir[slash - path] = 0;
    }
  }
  return 1;
}

// ---- directories ----

uint32_t wjDirCreate(const char* path) {
  if (!path || !*path) return 0;
  CWJAutoString sys(path, 1, 1);
  // Create, then set the mode: changing the process-wide umask would race with
  // every other thread that creates files meanwhile.
  if (::mkdir(sys.Str2(), 0771) == 0) {
    ::chmod(sys.Str2(), 0771);
    return 1;
  }
  // A directory that is already there counts as created; a file of that name does not.
  if (errno != EEXIST) return 0;
  struct stat st;
  return ::stat(sys.Str2(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

WJ_DIR_S* wjDirOpen(const char* path) {
  if (!path) return nullptr;
  CWJAutoString sys(path, 1, 1);
  DIR* d = ::opendir(sys.Str2());
  if (!d) return nullptr;
  WJ_DIR_S* h = new (std::nothrow) WJ_DIR_S;
  if (!h) {
    ::closedir(d);
    return nullptr;
  }
  // The handle now owns the stream, and wjDirClose releases both.
  h->dir = d;
  h->path.assign(path);
  return h;
}

void wjDirClose(WJ_DIR_S* handle) {
  if (!handle) return;
  if (handle->dir) ::closedir(handle->dir);
  delete handle;
}

uint32_t wjDirRead(WJ_DIR_S* handle, uint32_t* isFile, uint32_t* size, char* name, uint32_t nameSize,
                   char* timeText, uint32_t timeSize) {
  if (!handle || !handle->dir) return 0;
  struct dirent* e = ::readdir(handle->dir);
  if (!e) return 0;
  CWJAutoString entry(e->d_name, 2, 1);
  WJ_STRING full = handle->path + "/";
  full += entry.Str1();
  CWJAutoString sys(full.c_str(), 1, 1);
  struct stat st;
  // This fails for a link whose target is gone, for example. The entry is still reported, with its
  // kind from d_type, a size of 0 and the time of the epoch.
  bool have = ::stat(sys.Str2(), &st) == 0;
  if (isFile) {
    bool isDir = have ? S_ISDIR(st.st_mode) : e->d_type == DT_DIR;
    *isFile = isDir ? 0 : 1;
  }
  if (size) *size = have ? static_cast<uint32_t>(st.st_size) : 0;
  if (name) CopyCut(name, nameSize, entry.Str1());
  if (timeText) {
    if (timeSize) timeText[0] = 0;
    // The 0 returned here looks like the end of the directory to the caller, so a time buffer
    // needs at least 20 bytes.
    if (!TimeText(have ? st.st_mtime : 0, timeText, timeSize)) return 0;
  }
  return 1;
}

void wjDirDelete(const char* path) {
  if (!path) return;
  CWJAutoString sys(path, 1, 1);
  ::rmdir(sys.Str2());
}

uint32_t wjDirHome(char* buf, uint32_t size) {
  if (!buf || size == 0) return 0;
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to /var, whereas wjDirDownload fails when HOME is unset.
  CWJAutoString env(home && *home ? home : "/var", 2, 1);
  const char* text = env.Str1();
  // A home that does not fit is a failure: a cut path names another directory.
  if (std::strlen(text) >= size) {
    buf[0] = 0;
    return 0;
  }
  std::strcpy(buf, text);
  return 1;
}

uint32_t wjDirSelf(char*, uint32_t) { return 0; }

uint32_t wjDirDownload(char* buf, uint32_t size) {
  const char* home = std::getenv("HOME");
  if (!home) return 0;
  CWJAutoString env(home, 2, 1);
  WJ_STRING path(env.Str1());
  path += "/download";
  if (!wjDirCreate(path.c_str())) return 0;
  CopyCut(buf, size, path.c_str());
  return 1;
}

// ---- hashes and text encodings ----

uint32_t wjDataHash(const void* data, uint32_t len, uint8_t* hash, uint32_t hashSize) {
  if (!hash || hashSize < 32 || (!data && len)) return 0;
  return mbedtls_sha256_ret(static_cast<const unsigned char*>(data), len, hash, 0) == 0 ? 1 : 0;
}

uint32_t wjHashToStr(const uint8_t* hash, uint32_t, char* text, uint32_t textSize) {
  // The hash is taken as 32 bytes whatever the second argument says. They encode to 44 characters
  // and a NUL, well within the 64 bytes asked for.
  if (!hash || !text || textSize < 64) return 0;
  size_t olen = 0;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text), textSize, &olen, hash, 32) != 0) return 0;
  text[olen] = 0;
  return 1;
}

uint32_t wjStrToHash(const char* text, uint8_t* hash, uint32_t* size) {
  if (!text || !hash || !size || *size < 32) return 0;
  // Decoded aside so that hash is written only when exactly 32 bytes come out. The spare room lets
  // a slightly longer text decode and then fail the length test.
  unsigned char work[34];
  size_t olen = 0;
  if (!IsBase64Text(text, std::strlen(text))) return 0;
  if (mbedtls_base64_decode(work, sizeof work, &olen, reinterpret_cast<const unsigned char*>(text),
                            std::strlen(text)) != 0 ||
      olen != 32)
    return 0;
  std::memcpy(hash, work, 32);
  *size = 32;
  return 1;
}

uint32_t wjBase64Encode(const void* data, uint32_t len, char* text, uint32_t textSize) {
  if (!text || textSize == 0 || (!data && len)) return 0;
  if (len == 0) {
    text[0] = 0;
    return 1;
  }
  size_t olen = 0;
  // The library asks for room for the NUL as well: 3 bytes become 4 characters and need 5 bytes of
  // text.
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text), textSize, &olen,
                            static_cast<const unsigned char*>(data), len) != 0)
    return 0;
  text[olen] = 0;
  return 1;
}

uint32_t wjBase64Decode(const char* text, void* buf, uint32_t* size) {
  if (!text || !size) return 0;
  size_t olen = 0;
  if (!IsBase64Text(text, std::strlen(text))) return 0;
  // The size is the room on entry and the decoded length on success; a failure leaves it
  // unchanged. "QUJD" yields 3 bytes.
  if (mbedtls_base64_decode(static_cast<unsigned char*>(buf), buf ? *size : 0, &olen,
                            reinterpret_cast<const unsigned char*>(text), std::strlen(text)) != 0)
    return 0;
  *size = static_cast<uint32_t>(olen);
  return 1;
}

uint32_t wjBinToHex(const void* data, uint32_t len, char* text, uint32_t textSize) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (len == 0) return 1;
  if (!data || !text || textSize == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Each byte takes two digits and one byte is kept for the NUL. With textSize 8 there is room for
  // 3 bytes; 5 bytes of input then give 6 digits and a result of 0.
  uint32_t room = (textSize - 1) / 2;
  uint32_t n = len < room ? len : room;
  for (uint32_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[p[i] >> 4];
    text[2 * i + 1] = kDigits[p[i] & 15];
  }
  text[2 * n] = 0;
  return n == len ? 1 : 0;
}

uint32_t wjHexToBin(const char*, void*, uint32_t) { return 0; }

// The RC4 stream cipher, keyed with the two stamps as 8 big-endian bytes. Encrypting and
// decrypting are the same call, and in and out may be the same buffer. The key stream restarts
// with every call, so data encrypted in one piece must be decrypted from its start, with the
// stamps in the same order.
void wjCertCrypt(const uint8_t* in, uint8_t* out, uint32_t len, uint32_t stampA, uint32_t stampB) {
  if (!in || !out) return;
  uint8_t key[8];
  PutBE32(key, stampA);
  PutBE32(key + 4, stampB);
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // The sums in both loops wrap at 256 through the casts, which keeps each index inside the
    // table; the 8 key bytes are used 32 times over.
    j = static_cast<uint8_t>(j + s[i] + key[i % 8]);
    uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
  uint8_t a = 0;
  j = 0;
  for (uint32_t k = 0; k < len; ++k) {
    a = static_cast<uint8_t>(a + 1);
    j = static_cast<uint8_t>(j + s[a]);
    uint8_t t = s[a];
    s[a] = s[j];
    s[j] = t;
    out[k] = in[k] ^ s[static_cast<uint8_t>(s[a] + s[j])];
  }
}

// ---- time ----

uint32_t wjDateTime(char* buf, uint32_t size) { return TimeText(std::time(nullptr), buf, size); }

uint32_t wjDateTimeParse(const char* text, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                         uint32_t* minute, uint32_t* second) {
  if (!text) text = "";
  char datePart[32] = "", timePart[32] = "";
  const char* comma = std::strchr(text, ',');
  // Text without a comma is read as a time alone: "1:02:03" gives 1, 2, 3 and a date of zeros. A
  // part of 32 characters or more stays empty and counts as zeros. The result is 1 in each case.
  const char* timeText = comma ? comma + 1 : text;
  if (comma && comma - text < 32) {
    std::memcpy(datePart, text, static_cast<size_t>(comma - text));
    datePart[comma - text] = 0;
  }
  if (std::strlen(timeText) < 32) std::strcpy(timePart, timeText);
  uint32_t v[6] = {0, 0, 0, 0, 0, 0};
  auto split = [](const char* part, char sep, uint32_t* out) {
    if (!*part) return;
    uint32_t got[3] = {0, 0, 0};
    int count = 0;
    const char* p = part;
    while (count < 3) {
      // atoi stops at the separator, and strchr then finds where the next number begins.
      got[count++] = static_cast<uint32_t>(std::atoi(p));
      p = std::strchr(p, sep);
      if (!p) break;
      ++p;
    }
    if (count < 3) return;  // a part with fewer than three numbers counts as 0
    out[0] = got[0];
    out[1] = got[1];
    out[2] = got[2];
  };
  split(datePart, '-', v);
  split(timePart, ':', v + 3);
  uint32_t* outs[6] = {year, month, day, hour, minute, second};
  for (int i = 0; i < 6; ++i)
    if (outs[i]) *outs[i] = v[i];
  return 1;
}

void wjSleep(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time left back into ts, so a signal does not shorten or restart the
  // sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t wjMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Cut to 32 bits, so it wraps after about 49.7 days. Differences stay right across the wrap when
  // taken as unsigned: 5 - 0xFFFFFFFB is 10.
  return static_cast<uint32_t>(ms);
}

uint32_t wjTickMs() {
  uint32_t base = g_tickHeld.load() ? g_tickHeldAt.load() : wjMonotonicMs();
  return base + g_tickOffset.load(std::memory_order_relaxed);
}

// The held time is stored before the flag, so a reader that sees the flag also finds the time.
// Held at 1000, advanced by 50 and released at 1700, the offset becomes 50 - 700 and the tick goes
// on from 1050. A release without a hold changes nothing.
void wjTickHold(uint32_t on) {
  if (on) {
    g_tickHeldAt = wjMonotonicMs();
    g_tickHeld = 1;
  } else if (g_tickHeld.exchange(0)) {
    // Time resumes where it stood: the held stretch never happened.
    g_tickOffset.fetch_sub(wjMonotonicMs() - g_tickHeldAt.load());
  }
}

// Works on a held clock and on a running one, since wjTickMs adds the offset to either base.
void wjTickAdvance(uint32_t ms) { g_tickOffset.fetch_add(ms, std::memory_order_relaxed); }
