// The peer class's front: the node's calls handed to the parts, the entry life cycle,
// and the send and receive gates.
#include "p2p/node/wjPeer/wjClassPeer.h"

#include <cstddef>
#include <cstring>

#include "p2p/node/wjPeer/wjPeerProto.h"
#include "p2p/transport/wjLog.h"

// Routes the node's callbacks to the parts that do the work and decides which messages may pass.
// An instance number below m_table.Size() is an entry index, while the number equal to it stands
// for the self object, which has no entry. Attach comes before OnInitialize; OnAdd then takes an
// entry, requests, notify events and timer ticks act on it, and Clean gives it back. The role, the
// self object and the server's index live in m_env, shared by the parts, and with the entry's
// status they steer nearly every choice here.
void CWJClassPeer::Attach(IWJNodeSocket* socket, CWJNodeClassProc* proc) { m_env.Attach(socket, proc); }

uint32_t CWJClassPeer::OnInitialize(void*, IWJClassProc*, uint32_t size, uint32_t flag) {
  // Starting from a closed state makes a second initialization end the entries of the first.
  OnClean();
  if (!m_env.Attached() || size == 0) return 0;
  // Opened first because it is the one part whose failure is checked: on return the sessions and
  // the table are still closed.
  if (!m_recv.Open()) return 0;
  m_sessions.Open(size);
  m_table.Open(size, flag);
  m_env.Node().ClassSetTimer(0, 1);
  return 1;
}

void CWJClassPeer::OnClean() {
  // Entries go first, while the sessions and the table are open, since Clean works through both.
  if (m_table.Ready()) {
    for (uint32_t i = 0; i < m_table.Size(); ++i)
      if (!m_table.Entry(i)->object.IsNone()) Clean(*m_table.Entry(i));
  }
  m_sessions.Close();
  m_table.Close();
  m_recv.Close();
  m_login.Clear();
}

uint32_t CWJClassPeer::OnAdd(uint32_t object, uint32_t, uint32_t flag, uint32_t* instance) {
  if (!m_table.Ready() || !instance) return 0;
  if (flag & FLAG_SELF) {
    // The old self object is deleted before the new one is recorded. OnDelete for the self
    // instance clears the recorded id, so the other order could wipe the new one.
    if (!m_env.Self().IsNone() && m_env.Self().Raw() != object) m_env.Node().ObjDelete(m_env.Self().Raw());
    m_env.SetSelf(WjPeerId::FromRaw(object));
    *instance = m_table.Size();
    return 1;
  }
  // Keeps at most one server entry: a new server object pushes out the earlier one, whose index is
  // cleared before the new entry is taken.
  if ((flag & FLAG_SERVER) && m_table.Server()) {
    uint32_t old = m_table.Server()->object.Raw();
    m_env.Node().ObjDelete(old);
    m_env.SetServerIndex(NO_ENTRY);
  }
  // A full table is not yet a refusal: GetOld may give up an old entry. Free room is tested again
  // afterwards, so Take runs only when there is some.
  if (!m_table.HasFree()) {
    if (!m_table.GetOld()) {
      wjLogOut(0, "ClassPeer: OnAdd: Force to free old peer failed");
      return 0;
    }
    if (!m_table.HasFree()) {
      wjLogOut(0, "ClassPeer: OnAdd: ReAlloc peer peer failed");
      return 0;
    }
  }
  ENTRY_S* e = m_table.Take(WjPeerId::FromRaw(object), flag);
  if (flag & FLAG_SERVER) m_env.SetServerIndex(m_table.IndexOf(e));
  *instance = m_table.IndexOf(e);
  return 1;
}

void CWJClassPeer::Clean(ENTRY_S& e) {
  while (tagWJ_NODE_S* n = e.objects.head) {
    // Unlinked before the node is told, so the head moves on and the loop ends.
    wjListRemove(n);
    m_env.Node().ObjDetachGroup(n);
  }
  // The session is ended while the entry still holds its number.
  if (e.session != kWjNoSession) m_env.Socket().Delete(e.session.Raw());
  m_sync.Drop(e);
  // Asked before Release, as the answer depends on the entry that Release gives back. The login is
  // reset only after the entry is gone.
  const bool server = m_table.IsServer(e);
  m_table.Release(e);
  if (server) {
    m_login.Reset();
    m_env.SetServerIndex(NO_ENTRY);
  }
}

void CWJClassPeer::OnDelete(uint32_t instance) {
  if (instance == m_table.Size()) {
    m_env.SetSelf(WjPeerId());
    return;
  }
  ENTRY_S* e = m_table.Entry(instance);
  if (e && !e->object.IsNone()) Clean(*e);
}

uint32_t CWJClassPeer::OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size, uint32_t param) {
  ENTRY_S* ep = m_table.Entry(instance);
  if (!ep) return WJ_NODE_ERR_OBJECT;
  ENTRY_S& e = *ep;
  // Tested ahead of the method, so an unknown method on an entry of status 0 gives NOTAVAIL and
  // not METHOD.
  if (e.status == 0) return WJ_NODE_ERR_NOTAVAIL;
  switch (method) {
    case 32: return m_login.ReqLogin(e, data, size, param);
    case 33: return m_login.ReqLogout(e);
    case 35: return m_req.Call(e, data, size, param);
    case 36: return m_req.Message(e, data, size, param);
    case 37: return m_req.SetAddr(e, data, size);
    case 38: return m_status.ReqGetInfo(e, param);
    case 39: return m_req.Digest(e, 1, data, size, param);
    case 40: return m_req.Digest(e, 0, data, size, param);
    case 41: return m_req.CheckInfo(e, data, size);
    // Only a check: with data present the server role gets 0 and a client NOTAVAIL, and nothing is
    // sent.
    case 256:
      if (!data) return WJ_NODE_ERR_PARAM;
      return m_env.IsServerRole() ? 0u : static_cast<uint32_t>(WJ_NODE_ERR_NOTAVAIL);
    default: return WJ_NODE_ERR_METHOD;
  }
}

uint32_t CWJClassPeer::OnExtReply(uint32_t, uint32_t error, const void* data, uint32_t size, uint32_t handle) {
  if (!handle) return 0;
  uint32_t object = 0, method = 0, instance = 0, param = 0;
  if (!m_env.Node().MCastGetInfo(handle, &object, &method, &instance, &param)) {
    m_env.Node().MCastFree(handle);
    wjLogOut(0, "ClassPeer::OnExtReply, MCastGetInfo failed");
    return 1;
  }
  // Every unit that waits for the owner's answer sits on the self object; a
  // handle of another object's unit is not the owner's to spend.
  if (m_env.Self().IsNone() || object != m_env.Self().Raw()) return WJ_NODE_ERR_PARAM;
  uint32_t r;
  switch (method) {
    // The three answers only a server handles give 4 on a client. As that is not 0, the unit is
    // freed below like any finished one.
    case WJ_PEER_LOGIN_REPLY: r = m_env.IsServerRole() ? m_login.OwnerAnswer(handle, error, data, size) : 4u; break;
    case 6: r = m_env.IsServerRole() ? m_login.OwnerLogoutDone(handle) : 4u; break;
    case WJ_PEER_STATUS_REPLY: r = m_env.IsServerRole() ? m_status.OwnerAnswer(handle, error, data, size) : 4u; break;
    case WJ_PEER_REPLY: r = m_recv.CallAnswer(handle, error, data, size); break;
    default: r = WJ_NODE_ERR_METHOD; break;
  }
  // A handler that kept the unit answers 0.
  if (r != 0) m_env.Node().MCastFree(handle);
  return r;
}

uint32_t CWJClassPeer::OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S*, uint32_t, uint32_t peer) {
  if (peer == 0) return 1;
  // Only kind 0 with a peer goes on to run the entry's waiting work, which otherwise waits for
  // RunAllWork in OnTimer.
  if (kind != 0) return 0;
  if (ENTRY_S* e = m_table.Entry(instance)) {
    if (!e->object.IsNone()) m_sync.RunWork(*e);
  }
  return 0;
}

void CWJClassPeer::OnNotify(uint32_t instance, uint32_t code, uint32_t p0, uint32_t p1) {
  if (!m_table.Ready()) return;
  if (instance == m_table.Size()) {
    if (code == WJ_NOTIFY_CREATE) {
      char name[128];
      // If the name cannot be read or set, SelfCreated is not reached.
      if (!m_env.Node().ObjGetName(m_env.Self().Raw(), name, sizeof name) || !m_env.Socket().SetName(name)) {
        wjLogOut(0, "Node: ClassPeer, Notify create, Set socket name failed!");
        return;
      }
      m_sync.SelfCreated();
    } else if (code == WJ_NOTIFY_DELETE) {
      m_env.Socket().SetName("");
    }
    return;
  }
  ENTRY_S* ep = m_table.Entry(instance);
  if (!ep || ep->object.IsNone()) return;
  ENTRY_S& e = *ep;
  switch (code) {
    case WJ_NOTIFY_CREATE:
      // On a client with a known server, a plain peer is marked with mask 1, the bit OnDisp
      // answers by asking for its status. The server entry and fixed entries are left out.
      if (!m_env.IsServerRole() && m_env.ServerIndex() != NO_ENTRY &&
          m_table.IndexOf(&e) != m_env.ServerIndex() && !(e.flags & (FLAG_SERVER | FLAG_FIXED)))
        m_env.Node().ObjDisp(e.object.Raw(), 1);
      break;
    case WJ_NOTIFY_DELETE: m_sync.PeerGone(e); break;
    case WJ_NOTIFY_SYNC:
      // Only the peer itself brings its peer object in or out of step.
      if (p0 != e.object.Raw()) break;
      if (!m_env.IsServerRole() && m_table.IsServer(e) && p1 == 1) m_login.ServerInStep(e);
      m_sync.SetInStep(e, p1);
      break;
    case WJ_NOTIFY_WAITER:
      // p0 and p1 are the two parameters given when the waiter was allocated: the kind of wait,
      // then a value of its own. For WAIT_CALL that value goes back with the timeout reply.
      if (p0 == WAIT_LOGIN) {
        m_login.TimedOut(e, p1);
      } else if (p0 == WAIT_STATUS) {
        m_status.TimedOut(e);
      } else if (p0 == WAIT_CALL) {
        m_env.Node().ObjReply(e.object.Raw(), WJ_NODE_ERR_TIMEOUT, nullptr, 0, p1, m_env.Markup());
      }
      break;
    case NOTIFY_SYNC_REQ: m_sync.TellOwner(e, p0, p1); break;
    case NOTIFY_DROP:
      if (m_env.IsServerRole()) {
        // Below status 2 the object is simply deleted; from 2 on the entry goes through Logout. A
        // client does neither and asks for the peer's status again.
        if (e.status < 2)
          m_env.Node().ObjDelete(e.object.Raw());
        else
          m_login.Logout(e);
      } else {
        m_status.AskOrQueue(e);
      }
      break;
    case NOTIFY_SERVER_DROP:
    case NOTIFY_ADDR_CHANGE:
      if (!m_env.IsServerRole()) m_login.ServerLost(e);
      break;
    default: break;
  }
}

void CWJClassPeer::OnTimer(uint32_t seconds) {
  // Set before anything else, even with no table, because Send and Receive measure quiet time
  // against this clock.
  m_env.SetSecond(seconds);
  if (!m_table.Ready()) return;
  m_sync.RunAllWork();
  m_login.Tick(seconds);
  m_sessions.Expire(seconds);
  // The loop reads the next link after InfoCheck returns, so InfoCheck must not release the entry
  // it is given.
  if (!m_env.IsServerRole())
    for (tagWJ_NODE_S* n = m_table.Used().head; n; n = n->next) m_status.InfoCheck(*CWJPeerTable::FromLink(n));
}

uint32_t CWJClassPeer::GetStatus(uint32_t entry) {
  ENTRY_S* e = m_table.Entry(entry);
  // A missing entry and one of status 0 look the same to the caller.
  return e ? e->status : 0;
}

uint32_t CWJClassPeer::GetAddr(uint32_t entry, WJ_ADDR_S* address) {
  ENTRY_S* e = m_table.Entry(entry);
  if (!e || !address || e->object.IsNone()) return 0;
  *address = e->addr;
  return 1;
}

uint32_t CWJClassPeer::GetSession(uint32_t entry) {
  ENTRY_S* e = m_table.Entry(entry);
  return (e ? e->session : kWjNoSession).Raw();
}

uint32_t CWJClassPeer::GetObject(uint32_t entry) {
  ENTRY_S* e = m_table.Entry(entry);
  return e ? e->object.Raw() : 0;
}

uint32_t CWJClassPeer::GetStamps(uint32_t entry, uint32_t* localTime, uint32_t* peerTime) {
  ENTRY_S* e = m_table.Entry(entry);
  if (!e || e->object.IsNone()) return 0;
  if (localTime) *localTime = e->localTime;
  if (peerTime) *peerTime = e->peerTime;
  return 1;
}

// Refusals are -3 for no entry, -4 for a client not logged in, and -5 for an entry or message not
// fit to send. Any other value comes from the session layer.
int32_t CWJClassPeer::Send(uint32_t entry, tagWJ_SK_BUF_S& buf, uint32_t flags) {
  ENTRY_S* e = m_table.Entry(entry);
  if (!e) return -3;
  if (e->status == 0) return -5;
  if (!m_env.IsServerRole()) {
    // The server entry is exempt, or the login itself could never be sent.
    if (!m_login.LoggedIn() && entry != m_env.ServerIndex()) return -4;
    if (e->status == 1 || e->status == 2) {
      // A peer that has been quiet a while is looked up again; the message still goes.
      if (m_env.Second() - e->lastActive >= 8) {
        // Last active at second 100, a send at 107 passes quietly and one at 108 asks again.
        // Stamping the time here keeps further sends from asking for another 8 seconds.
        m_env.Node().ObjDisp(e->object.Raw(), e->status == 2 ? 2 : 1);
        e->lastActive = m_env.Second();
      }
    } else if (e->status != 3) {
      return -5;
    }
  }
  if (buf.uObjectId == 0) return -5;
  if (e->session == kWjNoSession) return -5;
  return m_env.Socket().Send(e->session.Raw(), buf, flags);
}

int32_t CWJClassPeer::Receive(uint32_t entry, tagWJ_SK_BUF_S& buf, uint32_t flags) {
  ENTRY_S* e = m_table.Entry(entry);
  if (!e) return -3;
  if (m_env.IsServerRole()) {
    if (e->status < 2) return -5;
  } else if (entry != m_env.ServerIndex() && !(e->flags & FLAG_SERVER)) {
    if (!m_login.LoggedIn() || e->status < 2) return -5;
  }
  if (e->session == kWjNoSession) return -5;
  // Counts as activity even when the read that follows yields nothing.
  e->lastActive = m_env.Second();
  return m_env.Socket().Receive(e->session.Raw(), buf, flags);
}

uint32_t CWJClassPeer::SendError(uint32_t entry, uint32_t, uint32_t, uint32_t target, uint32_t extra) {
  ENTRY_S* e = m_table.Entry(entry);
  if (!e || e->session == kWjNoSession) return 0;
  uint8_t payload[16];
  wjPeerBuildError(payload, sizeof payload, target);
  // The payload carries only the target, while the extra value goes to SendDirect beside it. The
  // result is 1 whatever comes of the send.
  m_table.SendDirect(*e, WJ_PEER_ERROR, extra, payload, sizeof payload);
  return 1;
}

uint32_t CWJClassPeer::DigestHash(uint32_t entry, uint32_t form, const void* data, uint32_t size, uint8_t* digest,
                                  uint32_t* digestSize) {
  ENTRY_S* e = m_table.Entry(entry);
  return e ? m_table.Digest(*e, form, data, size, digest, digestSize) : 0;
}

uint32_t CWJClassPeer::OnDisp(uint32_t instance, uint32_t mask) {
  ENTRY_S* ep = m_table.Entry(instance);
  if (!ep || ep->object.IsNone()) return 0;
  ENTRY_S& e = *ep;
  // Each bit is tested on its own, so one call can do several things. Bits 1 and 2 also need the
  // matching status, and an entry that has moved on is passed over.
  if ((mask & 1) && e.status == 1) m_status.AskOrQueue(e);
  if ((mask & 2) && e.status == 2) {
    // Cleared before the sync, so a flag that SelfSync sets again survives.
    m_table.ClearWork(e, WORK_SELF_SYNC);
    m_sync.SelfSync(e);
  }
  if (mask & 4) m_login.SendLogin();
  // Puts every entry but the server's back to status 1 and marks it for a new lookup.
  if ((mask & 8) && !m_env.IsServerRole() && m_env.ServerIndex() != NO_ENTRY) {
    for (tagWJ_NODE_S* n = m_table.Used().head; n; n = n->next) {
      ENTRY_S* o = CWJPeerTable::FromLink(n);
      if (m_table.IndexOf(o) == m_env.ServerIndex()) continue;
      m_table.SetStatus(*o, 1);
      m_env.Node().ObjDisp(o->object.Raw(), 1);
    }
  }
  return 0;
}
