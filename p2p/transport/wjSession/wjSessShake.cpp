#include "p2p/transport/wjSession/wjSessShake.h"

#include <cstring>

#include "p2p/transport/wjSocketWire.h"
#include "p2p/transport/wjUtil.h"

CWJSessShake::CWJSessShake(CWJSessLock& lock, CWJSessTable& table, CWJSessEvents& events, CWJSessPending& pending,
                           CWJSessSend& send, CWJSessRecv& recv, IWJSocketPath* const& path)
    : m_Lock(lock), m_Table(table), m_Events(events), m_Pending(pending), m_Send(send), m_Recv(recv), m_pPath(path) {}

bool CWJSessShake::SetName(const WjSessLocked& lk, const char* name) {
  if (m_Name == name) return false;
  m_Name.assign(name);
  for (int32_t i = m_Table.UsedHead(lk); i >= 0; i = m_Table.At(i).lSlot.next)
    Restart(lk, static_cast<uint32_t>(i), true);
  return true;
}

void CWJSessShake::ClearName(const WjSessLocked&) { m_Name.assign(""); }

void CWJSessShake::StampsInit(SOCK_S& s) {
  std::memset(s.shake.stamps, 0, sizeof s.shake.stamps);
  s.shake.stampGen = 0;
  NewStamp(s);
  // No count from the peer yet: any stamp of this side's is the present one.
  s.shake.recvGen = s.shake.dataGen = s.shake.lastDataGen = s.shake.lastSeenGen = s.shake.answeredGen = 0;
  s.shake.answeredSet = 0;
  s.shake.sendGen = s.shake.queryGen = s.shake.stampGen;
  s.shake.replyGen = 0;
  s.shake.replyMode = REPLY_ANSWER;
  s.shake.replyHeld = 0;
  s.shake.restartWait = 0;
  s.shake.restartTick = s.shake.lastValid = s.shake.challengeAt = s.shake.lastTx = 0;
  s.shake.rttTicks = 1;
}

void CWJSessShake::NewStamp(SOCK_S& s) {
  uint32_t x = 0;
  // Never 0 (a peer that knows no stamp sends 0), never one the session has had.
  while (x == 0 || StampGen(s, x) != 0) x = wjGetCookieLong();
  std::memmove(s.shake.stamps + 1, s.shake.stamps, sizeof s.shake.stamps - sizeof s.shake.stamps[0]);
  s.shake.stamps[0].stamp = x;
  s.shake.stamps[0].gen = ++s.shake.stampGen;
  s.shake.localStamp = x;
}

uint32_t CWJSessShake::StampGen(const SOCK_S& s, uint32_t stamp) {
  if (stamp == 0) return 0;
  for (uint32_t k = 0; k < kStamps; ++k)
    if (s.shake.stamps[k].stamp == stamp) return s.shake.stamps[k].gen;
  return 0;
}

// An own restart may ask once everything it sent was acknowledged and its
// last fragment had twice the handshake's round trip to get off the path (a
// copy still on its way after the peer's reset would be read in the next
// count), or once it has waited long enough.
bool CWJSessShake::RestartDue(const SOCK_S& s) const {
  const uint32_t now = m_Table.Now();
  if (static_cast<int32_t>(now - s.shake.restartTick) >= static_cast<int32_t>(kRestartWaitTicks)) return true;
  return CWJSessSend::AllAcked(s) &&
         static_cast<int32_t>(now - s.shake.lastTx) >= static_cast<int32_t>(s.shake.rttTicks + 2);
}

// Under a new stamp: acknowledgements of the count that ends name an older
// one, so none of them can be taken for the next count's.
void CWJSessShake::Restart(const WjSessLocked& lk, uint32_t i, bool newStamp) {
  SOCK_S& s = m_Table.At(i);
  if (newStamp) NewStamp(s);
  if (s.shake.initState == INIT_DONE && CWJSessSend::SendCounted(s)) {
    // The peer's reply will reset its receive side: a fragment of this count
    // still on its way would then be read in the next one. What is out is
    // let be acknowledged first, for a while.
    s.shake.restartWait = 1;
    s.shake.restartTick = m_Table.Now();
    m_Table.ArmInitTimer(lk, i);
  }
  s.shake.initState = INIT_NONE;
  m_Table.Request(lk, i, D_INIT);
}

void CWJSessShake::Challenge(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  const uint32_t now = m_Table.Now();
  if (s.shake.initState != INIT_DONE || static_cast<int32_t>(now - s.shake.challengeAt) < 0) return;
  // A peer that is there and busy answers; only a quiet session, or one whose
  // peer has gone silent, asks again. A query of this side's own makes a peer
  // that is there reply, and one that started anew prove its new stamp.
  if (!CWJSessSend::AllAcked(s) && static_cast<int32_t>(now - s.shake.lastValid) < static_cast<int32_t>(kSilentTicks))
    return;
  s.shake.challengeAt = now + kChallengeTicks;
  NewStamp(s);
  s.shake.initState = INIT_NONE;
  m_Table.Request(lk, i, D_INIT);
}

uint32_t CWJSessShake::Counts(const WjSessLocked& lk, uint32_t i, uint32_t stamp, uint32_t fromGen) {
  SOCK_S& s = m_Table.At(i);
  const uint32_t gen = StampGen(s, stamp);
  if (gen == 0) return 0;
  s.shake.lastSeenGen = gen;
  if (gen >= fromGen) return gen;
  // The peer may be left on an older stamp of this side's (an init packet that
  // came late): when nothing of the present count comes either, an own query
  // moves it on.
  if (static_cast<int32_t>(m_Table.Now() - s.shake.lastValid) >= static_cast<int32_t>(kSilentTicks)) Challenge(lk, i);
  return 0;
}

int32_t CWJSessShake::SendInit(const WjSessLocked& lk, uint32_t i, uint8_t type) {
  SOCK_S& s = m_Table.At(i);
  uint8_t block[256];
  WJ_SK_INIT_S init{};
  init.type = type;
  init.recvStamp = s.shake.remoteStamp;
  init.sendStamp = s.shake.localStamp;
  std::memcpy(init.name, m_Name.c_str(), m_Name.size() + 1);
  WJ_BUF_S b{block, 64, sizeof block, 0, 0};
  b.length = wjSkInitWrite(block + 64, sizeof block - 64, init);
  return m_pPath->PathSend(s.peer, b);
}

bool CWJSessShake::Init(const WjSessLocked& lk, const WJ_ADDR_S& src, const uint8_t* pkt, uint32_t len,
                        WjSessPathHandle handle) {
  WJ_SK_INIT_S in;
  if (!wjSkInitRead(pkt, len, &in)) return false;
  uint32_t i = 0;
  SOCK_S* s = m_Table.Known(lk, handle, &i);
  if (in.type == WJ_SK_TYPE_INITQ) {
    if (!s) {
      Pend(lk, src, 1, in.sendStamp);
      return true;
    }
    if (!s->inUse) return false;
    // What the query names tells when the peer sent it: the stamp of the
    // reply that began the present count, only after that (the peer restarts
    // from it); one between, in the handshake that reply answered, unless
    // the count's fragments came already (it asks again, or came twice); an
    // older one, long before.
    const uint32_t gen = StampGen(*s, in.recvStamp);
    const bool fromPeer = s->shake.remoteStamp == 0 || in.sendStamp == s->shake.remoteStamp;
    if (in.recvStamp != 0 && gen == 0) {
      // None of this side's stamps: a stranger's, unless the session knows no
      // peer yet.
      if (s->shake.remoteStamp != 0) {
        Challenge(lk, i);
        return false;
      }
      if (s->shake.initState != INIT_QUERY) Restart(lk, i, false);
      s->shake.replyMode = REPLY_FRESH;
      s->shake.answeredGen = 0;
      s->shake.answeredSet = 1;
    } else if (!s->shake.answeredSet) {
      // The peer's first query.
      if (in.recvStamp != s->shake.localStamp && s->shake.initState != INIT_QUERY) Restart(lk, i, false);
      s->shake.replyMode = REPLY_FRESH;
      s->shake.answeredGen = gen;
      s->shake.answeredSet = 1;
    } else if (in.recvStamp == 0) {
      // One that knows no stamp of this session's: the opening query again,
      // or else a stranger's, or a peer that started anew and knows nothing
      // of this session (an own query, now and then, sorts out which, and
      // nothing else changes).
      if (!(fromPeer && s->shake.answeredGen == 0)) {
        Challenge(lk, i);
        return false;
      }
    } else if (gen >= s->shake.recvGen ||
               (s->shake.lastDataGen != 0 && gen > s->shake.answeredGen && gen >= s->shake.lastSeenGen)) {
      // A restart from the present count: the peer names the stamp of this
      // side's reply (or a later one), or, once its fragments of this count
      // came, a stamp it learned after the query that was answered and that
      // its latest packets name too (it took a query of this side's after the
      // reply). Once this side answers, the peer counts its fragments from 0
      // again, under the stamp the answer names.
      s->shake.replyMode = REPLY_FRESH;
      s->shake.answeredGen = gen;
    } else if (gen < s->shake.answeredGen) {
      // A query of an older handshake, come late: its answer went out then.
      return false;
    }
    // Else the query that the present count answered, again (its answer was
    // lost, or it came twice): the same answer, and no new count.
    s->peerName.assign(in.name);
    s->shake.remoteStamp = in.sendStamp;
    s->shake.recvHold = 1;
    s->shake.lastValid = m_Table.Now();
    m_Table.Request(lk, i, D_REPLY);
    return true;
  }
  if (!s || !s->inUse) return false;
  // A reply counts only when it names a stamp of this side's handshake under
  // way: before that it changes nothing, so none from a stranger does.
  const uint32_t gen = StampGen(*s, in.recvStamp);
  if (s->shake.initState != INIT_QUERY || gen == 0 || gen < s->shake.queryGen) return false;
  s->peerName.assign(in.name);
  s->shake.remoteStamp = in.sendStamp;
  s->shake.lastValid = m_Table.Now();
  m_Table.Request(lk, i, D_EST);
  return true;
}

bool CWJSessShake::Data(const WjSessLocked& lk, const WJ_ADDR_S& src, const uint8_t* pkt, uint32_t len,
                        WjSessPathHandle handle) {
  WJ_SK_DATA_S h;
  if (!wjSkDataRead(pkt, len, &h)) return false;
  uint32_t i = 0;
  SOCK_S* s = m_Table.Known(lk, handle, &i);
  if (!s) {
    Pend(lk, src, 0, 0);
    return true;
  }
  if (!s->inUse) return false;
  // Only a fragment that names a stamp of the present count is the peer's and
  // in it; one of an earlier count is late, any other a stranger's. Neither
  // changes anything: the receiver stamp is what a blind stranger cannot know.
  const uint32_t gen = Counts(lk, i, h.recvStamp, s->shake.dataGen);
  if (gen == 0) return false;
  if (s->shake.recvHold) return false;
  // An empty fragment would sit at the head as a message of no size that no
  // reader can take, and block its channel for good.
  if (len == WJ_SK_DATA_HEAD) return false;
  s->shake.lastValid = m_Table.Now();
  s->shake.lastDataGen = gen;
  return m_Recv.Data(lk, i, h, pkt, len);
}

bool CWJSessShake::Ack(const WjSessLocked& lk, const uint8_t* pkt, uint32_t len, WjSessPathHandle handle) {
  WJ_SK_ACK_S a;
  if (!wjSkAckRead(pkt, len, &a)) return false;
  uint32_t i = 0;
  SOCK_S* s = m_Table.Known(lk, handle, &i);
  // While an own restart waits for acknowledgements the count has not
  // changed: what the peer acknowledges meanwhile is not sent again.
  if (!s || !s->inUse ||
      (s->shake.initState != INIT_DONE && !(s->shake.restartWait && s->shake.initState == INIT_NONE)))
    return false;
  // Only an acknowledgement naming a stamp made since the query that began
  // this count is about it; an earlier count's, late, and a stranger's change
  // nothing.
  if (Counts(lk, i, a.recvStamp, s->shake.sendGen) == 0) return false;
  s->shake.lastValid = m_Table.Now();
  return m_Send.Ack(lk, i, a);
}

void CWJSessShake::StepInitStart(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  if (!s.inUse || m_Name.size() == 0 || s.shake.initState != INIT_NONE) return;
  if (s.shake.restartWait) {
    // The timer step asks again.
    if (!RestartDue(s)) return;
    s.shake.restartWait = 0;
  }
  // The query of a new count carries a stamp no reply of this side's has
  // carried: an acknowledgement under it is the peer's after its reset.
  if (CWJSessSend::SendCounted(s) && s.shake.stamps[0].gen <= s.shake.replyGen) NewStamp(s);
  s.shake.initState = INIT_QUERY;
  s.shake.queryGen = s.shake.stampGen;
  SendInit(lk, i, WJ_SK_TYPE_INITQ);
  s.shake.initTicks = 0;
  m_Table.ArmInitTimer(lk, i);
}

void CWJSessShake::StepInitReply(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  if (!s.inUse || m_Name.size() == 0) return;
  const uint8_t mode = s.shake.replyMode;
  if (mode == REPLY_FRESH && s.shake.initState == INIT_QUERY && CWJSessSend::SendCounted(s) &&
      s.shake.initTicks < kHeldReplyQueries * 10) {
    // This side's own query is out, and the peer's reply to it will reset the
    // peer's receive side. Were this answer to get there first, the peer
    // would acknowledge fragments of the count that ends under its stamp, and
    // those could be taken for the next count's: it waits for the reply (or a
    // few queries, for a peer that holds its own reply back the same way).
    s.shake.replyHeld = 1;
    return;
  }
  STAMP_S saved[kStamps];
  std::memcpy(saved, s.shake.stamps, sizeof saved);
  const uint32_t savedGen = s.shake.stampGen, savedLocal = s.shake.localStamp;
  if (mode == REPLY_FRESH) NewStamp(s);
  if (SendInit(lk, i, WJ_SK_TYPE_INITR) < 1) {
    // The hold stays until a later query; a stamp that never went out is none.
    std::memcpy(s.shake.stamps, saved, sizeof saved);
    s.shake.stampGen = savedGen;
    s.shake.localStamp = savedLocal;
    return;
  }
  s.shake.recvHold = 0;
  s.shake.replyHeld = 0;
  s.shake.replyMode = REPLY_ANSWER;
  s.shake.replyGen = s.shake.stampGen;
  if (mode != REPLY_ANSWER) {
    // The peer counts its fragments from 0 once it has this reply, under the
    // stamp it names.
    m_Recv.Restart(lk, i);
    // An established session whose peer began its count anew is told to the
    // owner as its own new start is: what the owner said to the peer's old
    // start (a request its peer took before it knew whose it was) may need
    // saying again. The peer's first count is no new start.
    if (s.shake.initState == INIT_DONE && s.shake.recvGen != 0)
      m_Events.Push(lk, WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, s.peerParam, i);
    // The peer's first count has none before it to be told from: any stamp
    // of this side's is its own (the peer may take this side's query after
    // this reply and go on under the query's stamp).
    s.shake.dataGen = s.shake.recvGen == 0 ? 0 : s.shake.stampGen;
    s.shake.lastDataGen = 0;
    s.shake.recvGen = s.shake.stampGen;
  }
  if (s.shake.initState == INIT_DONE && !m_Send.Resume(lk, i) && (s.dispFlags & D_SEND)) m_Table.Request(lk, i, D_SEND);
}

void CWJSessShake::StepEstablished(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  if (!s.inUse || m_Name.size() == 0 || s.shake.initState != INIT_QUERY) return;
  m_Table.ClearInitTimer(lk, i);
  s.shake.initState = INIT_DONE;
  s.shake.lastValid = m_Table.Now();
  s.shake.rttTicks = (s.shake.initTicks < 20 ? s.shake.initTicks : 20) + 1;
  m_Events.Push(lk, WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, s.peerParam, i);
  // The peer answered this side's query and so counts what it receives from 0
  // again, from the stamp of that query on.
  s.shake.sendGen = s.shake.queryGen;
  m_Send.NewCount(lk, i);
  if (s.shake.replyHeld) m_Table.Request(lk, i, D_REPLY);
}

void CWJSessShake::StepDrop(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  if (!s.inUse) return;
  s.shake.initState = INIT_NONE;
  m_Table.ClearInitTimer(lk, i);
  if (!m_Events.Report(lk, i, 1)) return;
  m_Table.SetFlags(G_REPORT);
  m_Lock.Wake();
}

void CWJSessShake::Pend(const WjSessLocked& lk, const WJ_ADDR_S& addr, uint16_t kind, uint32_t stamp) {
  if (m_Pending.Record(lk, addr, kind, stamp)) m_Table.SetFlags(G_PENDING);
}

bool CWJSessShake::TimerTick(const WjSessLocked& lk, uint32_t i, uint32_t timeout) {
  SOCK_S& s = m_Table.At(i);
  if (s.shake.initState == INIT_QUERY) {
    if (!(s.timerFlags & T_INIT)) return true;
    s.shake.initTicks += 1;
    if (s.shake.initTicks % 10 == 0) {
      m_pPath->PathCtrl(s.peer, 0);
      SendInit(lk, i, WJ_SK_TYPE_INITQ);
    }
    if (s.shake.replyHeld && s.shake.initTicks >= kHeldReplyQueries * 10) m_Table.Request(lk, i, D_REPLY);
    if (s.shake.initTicks > timeout) {
      m_Table.ClearInitTimer(lk, i);
      s.shake.initTicks = 0;
      m_Table.Request(lk, i, D_DROP);
    }
    return true;
  }
  if (s.shake.restartWait && s.shake.initState == INIT_NONE && RestartDue(s)) m_Table.Request(lk, i, D_INIT);
  return false;
}
