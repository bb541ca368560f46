// What the node and its classes need of the session layer below them: its
// operations as a table, so that the node runs over the real layer or over a
// test's stand-in.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSocket.h"

// The session layer's operations. The layer calls the node back through
// IWJSocketNode, never under a lock of its own.
class IWJNodeSocket {
 public:
  // Lets an owner that holds only the interface delete the real layer: the call reaches
  // CWJNodeSocket, whose m_socket is destroyed with it.
  virtual ~IWJNodeSocket() {}
  virtual void Attach(IWJSocketNode* node) = 0;
  virtual void SetConfig(const CWJSocket::CFG_S& cfg) = 0;
  virtual uint32_t Initialize() = 0;
  virtual void Clean() = 0;
  virtual uint32_t Reset(uint32_t value) = 0;
  virtual uint32_t SetAddr(const WJ_ADDR_S* address) = 0;
  virtual uint32_t GetAddr(WJ_ADDR_S* address, uint32_t which) = 0;
  virtual uint32_t SetProxy(const WJ_ADDR_S* address) = 0;
  virtual uint32_t SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count) = 0;
  virtual uint32_t GetSocketPrivate(uint32_t driver) = 0;
  // CWJClassPeer passes the self object's name once that object is created, and an empty text when
  // it is deleted. It takes a result of 0 as failure and then skips its SelfCreated step.
  virtual uint32_t SetName(const char* name) = 0;
  // The result is signed while the slot parameters of the other calls are unsigned, so test its
  // sign before using it as a slot: -1 passed on would arrive as 4294967295. The address is not
  // const, so an implementation may write to it.
  virtual int32_t Add(WJ_ADDR_S* address, uint32_t pending, uint32_t peerParam) = 0;
  virtual void Delete(uint32_t slot) = 0;
  // CWJClassPeer::Send hands this result to its caller unchanged, beside its own refusals -3, -4
  // and -5. An implementation that returns the same numbers cannot be told apart from those.
  virtual int32_t Send(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t options) = 0;
  // Despite its name, the last parameter is filled: CWJClassPeer::Receive passes its caller's
  // flags in it, so an implementation that starts to read it will see those values.
  virtual int32_t Receive(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t unused) = 0;
  virtual int32_t SendRemain(uint32_t slot, uint32_t priority) = 0;
  virtual int32_t ReceiveRemain(uint32_t slot, uint32_t priority) = 0;
  virtual uint32_t SetPeerParam(uint32_t slot, uint32_t value) = 0;
  virtual uint32_t SetPeerProxy(uint32_t slot, const WJ_ADDR_S* address) = 0;
  virtual uint32_t GetPeerName(uint32_t slot, char* buf, uint32_t size) = 0;
  // Five of the parameters share the type WJ_ADDR_S*, so two of them swapped still compile. Keep
  // this order in each override and in the forwarded call.
  virtual uint32_t GetPeerAddrInfo(uint32_t slot, uint32_t* through, WJ_ADDR_S* addrRmt, WJ_ADDR_S* tunnelLcl,
                                   WJ_ADDR_S* tunnelRmt, WJ_ADDR_S* proxy, WJ_ADDR_S* privateRmt) = 0;
  virtual uint32_t GetPeerAddr(uint32_t slot, WJ_ADDR_S* address) = 0;
  virtual uint32_t Search(const WJ_ADDR_S* address) = 0;
};

// The real session layer behind the table.
class CWJNodeSocket : public IWJNodeSocket {
 public:
  void Attach(IWJSocketNode* node) override { m_socket.Attach(node); }
  void SetConfig(const CWJSocket::CFG_S& cfg) override { m_socket.SetConfig(cfg); }
  uint32_t Initialize() override { return m_socket.Initialize(); }
  void Clean() override { m_socket.Clean(); }
  uint32_t Reset(uint32_t value) override { return m_socket.Reset(value); }
  uint32_t SetAddr(const WJ_ADDR_S* address) override { return m_socket.SetAddr(address); }
  uint32_t GetAddr(WJ_ADDR_S* address, uint32_t which) override { return m_socket.GetAddr(address, which); }
  uint32_t SetProxy(const WJ_ADDR_S* address) override { return m_socket.SetProxy(address); }
  uint32_t SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count) override { return m_socket.SetRelay(list, count); }
  uint32_t GetSocketPrivate(uint32_t driver) override { return m_socket.GetSocketPrivate(driver); }
  uint32_t SetName(const char* name) override { return m_socket.SetName(name); }
  int32_t Add(WJ_ADDR_S* address, uint32_t pending, uint32_t peerParam) override {
    return m_socket.Add(address, pending, peerParam);
  }
  void Delete(uint32_t slot) override { m_socket.Delete(slot); }
  int32_t Send(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t options) override {
    return m_socket.Send(slot, buf, options);
  }
  int32_t Receive(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t unused) override {
    return m_socket.Receive(slot, buf, unused);
  }
  int32_t SendRemain(uint32_t slot, uint32_t priority) override { return m_socket.SendRemain(slot, priority); }
  int32_t ReceiveRemain(uint32_t slot, uint32_t priority) override { return m_socket.ReceiveRemain(slot, priority); }
  uint32_t SetPeerParam(uint32_t slot, uint32_t value) override { return m_socket.SetPeerParam(slot, value); }
  uint32_t SetPeerProxy(uint32_t slot, const WJ_ADDR_S* address) override {
    return m_socket.SetPeerProxy(slot, address);
  }
  uint32_t GetPeerName(uint32_t slot, char* buf, uint32_t size) override { return m_socket.GetPeerName(slot, buf, size); }
  uint32_t GetPeerAddrInfo(uint32_t slot, uint32_t* through, WJ_ADDR_S* addrRmt, WJ_ADDR_S* tunnelLcl,
                           WJ_ADDR_S* tunnelRmt, WJ_ADDR_S* proxy, WJ_ADDR_S* privateRmt) override {
    return m_socket.GetPeerAddrInfo(slot, through, addrRmt, tunnelLcl, tunnelRmt, proxy, privateRmt);
  }
  uint32_t GetPeerAddr(uint32_t slot, WJ_ADDR_S* address) override { return m_socket.GetPeerAddr(slot, address); }
  uint32_t Search(const WJ_ADDR_S* address) override { return m_socket.Search(address); }

  // Not part of IWJNodeSocket, so it takes the concrete type to call it, and what is done through
  // it bypasses the table. The reference holds only as long as this object lives.
  CWJSocket& Socket() { return m_socket; }

 private:
  // Held by value, so the layer lives exactly as long as the wrapper and the forwarding calls need
  // no null check.
  CWJSocket m_socket;
};
