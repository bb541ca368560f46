// Typed handles. The kit's interfaces pass every id as a uint32_t, so an object handle, a
// multicast unit, a peer id and an error code look alike and one is passed for another without a
// word from the compiler. Behind those interfaces each kind is a type of its own; a value becomes
// a handle, and a handle a value again, only where an interface is met (FromRaw, Raw).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

template <class Tag>
class WjHandle {
 public:
  constexpr WjHandle() = default;
  static constexpr WjHandle FromRaw(uint32_t v) { return WjHandle(v); }
  constexpr uint32_t Raw() const { return v_; }
  // 0 is no handle of any kind: the interfaces use it for "none".
  constexpr bool IsNone() const { return v_ == 0; }

  friend constexpr bool operator==(WjHandle a, WjHandle b) { return a.v_ == b.v_; }
  friend constexpr bool operator!=(WjHandle a, WjHandle b) { return a.v_ != b.v_; }
  friend constexpr bool operator<(WjHandle a, WjHandle b) { return a.v_ < b.v_; }

 private:
  explicit constexpr WjHandle(uint32_t v) : v_(v) {}
  uint32_t v_ = 0;
};

namespace std {
template <class Tag>
struct hash<WjHandle<Tag>> {
  size_t operator()(WjHandle<Tag> h) const noexcept { return std::hash<uint32_t>()(h.Raw()); }
};
}  // namespace std

// An object of the node's table (a class instance, a socket, a tunnel).
using WjObjHandle = WjHandle<struct WjObjHandleTag>;
// A multicast unit of the node.
using WjMcastHandle = WjHandle<struct WjMcastHandleTag>;
// A peer of the peer class, by its id.
using WjPeerId = WjHandle<struct WjPeerIdTag>;
// A session of the session layer or of the peer class.
using WjSessionHandle = WjHandle<struct WjSessionHandleTag>;
