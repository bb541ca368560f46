// A hostile peer's messages to the kit's peer class, written from the byte
// layouts of the peer protocol and never through the kit's own encoder, so that
// a fault shared by encoder and decoder cannot hide: sync reports and updates
// (codes 1 and 2) naming whatever object the hostile peer likes, messages and
// calls (codes 11 and 9). The bytes go out on whatever session the test has
// (a scripted layer, the in-memory pipe, or a real session on loopback).
#pragma once

#include <cstdint>
#include <string>

namespace hostile {

// Message codes of the peer class.
enum : uint32_t {
  kSyncReport = 1,
  kSyncUpdate = 2,
  kCall = 9,
  kMessage = 11,
};

// A big-endian 32-bit word.
inline std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// A payload string: big-endian length with the NUL, the text, the NUL, zeros to a multiple of 4.
inline std::string PayloadString(const std::string& text) {
  std::string s = Be32(static_cast<uint32_t>(text.size() + 1)) + text;
  s.push_back('\0');
  while (s.size() % 4) s.push_back('\0');
  return s;
}

// The 32-byte sync header and the two names. For a report: handle = the
// sender's handle of the object (0 withdraws it), time0 = the sender's time;
// for an update: handle = the responder's handle (0 = not in step), time0 =
// the report's time echoed, time1 = the responder's time.
inline std::string Sync(uint32_t handle, const std::string& name, const std::string& group = "",
                        uint32_t stamp = 0x1BADB002u, uint32_t time0 = 1000, uint32_t time1 = 0) {
  std::string s = Be32(handle) + Be32(time0) + Be32(time1) + Be32(stamp) + std::string(16, '\0');
  return s + PayloadString(name) + PayloadString(group);
}

inline std::string Report(uint32_t handle, const std::string& name, const std::string& group = "") {
  return Sync(handle, name, group);
}

inline std::string Update(uint32_t handle, const std::string& name, const std::string& group = "") {
  return Sync(handle, name, group, 0x1BADB002u, 1000, 2000);
}

}  // namespace hostile
