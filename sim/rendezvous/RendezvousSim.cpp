// The rendezvous server: a server-mode node and its owner.
#include "sim/rendezvous/RendezvousSim.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "p2p/wjServer.h"

namespace orvsim {

namespace {

const char kServerName[] = "wjMonitorSvr";

// A text field of a record, which must hold its NUL.
bool Field(const uint8_t* p, size_t n, std::string* out) {
  // The search stays within the n bytes, so a field without a NUL is refused instead of being read
  // on into the next one.
  const void* nul = std::memchr(p, 0, n);
  if (!nul) return false;
  out->assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
  return true;
}

// Cuts the text to n - 1 bytes, so the cleared field still ends in a NUL: 200 bytes put into a
// field of 128 keep their first 127. n must be at least 1.
void PutField(uint8_t* p, size_t n, const std::string& s) {
  std::memset(p, 0, n);
  std::memcpy(p, s.data(), s.size() < n - 1 ? s.size() : n - 1);
}

}  // namespace

RendezvousSim::RendezvousSim() = default;

RendezvousSim::~RendezvousSim() { Stop(); }

bool RendezvousSim::Start(const std::string& host, uint16_t port, uint32_t peers) {
  if (node_) return false;
  IWJNode* node = wjNewServerNode();
  if (!node) return false;
  std::string where = host + ":" + std::to_string(port);
  WJ_CFG_S cfg{};
  std::snprintf(cfg.info, sizeof cfg.info, "%s", "wjServer");
  cfg.word[0] = peers;
  cfg.word[17] = 1;  // server side: the drivers listen from the start
  // Until node_ is set a failure only has to delete the node; after that, Stop undoes the start.
  if (!node->SetAddr(where.c_str()) || !node->Initialize(this, this, &cfg)) {
    node->Delete();
    return false;
  }
  node_ = node;
  self_ = node->ObjectAdd(kServerName, 0, 0, 0x10001);
  char text[128];
  // The address is read back from the node and not built from host and port, since with port 0
  // only the node knows the port it got.
  if (!self_ || !node->GetAddr(text, sizeof text, 0) || !wjStrToAddr(text, &addr_)) {
    Stop();
    return false;
  }
  address_ = text;
  return true;
}

void RendezvousSim::Stop() {
  // Answers still waiting go nowhere: their node is about to stop.
  DelayStop();
  IWJNode* node = node_.load();
  if (!node) return;
  // The node thread may still read these until the node stops.
  node->Clean();
  node_ = nullptr;
  self_ = 0;
  node->Delete();
}

void RendezvousSim::AddUser(const std::string& name, const std::string& password, uint32_t type) {
  std::lock_guard<std::mutex> l(mutex_);
  // Adding a name again replaces its password and type.
  users_[name] = User{password, type};
}

void RendezvousSim::AddClientAccount(const std::string& account, const std::string& password) {
  std::lock_guard<std::mutex> l(mutex_);
  accounts_[account] = User{password, 0};
}

void RendezvousSim::SetAnswer(const Answer& a) {
  std::lock_guard<std::mutex> l(mutex_);
  answer_ = a;
}

void RendezvousSim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> l(mutex_);
  silent_ = silent;
}

void RendezvousSim::HoldQueries(bool hold) {
  std::lock_guard<std::mutex> l(mutex_);
  holdQueries_ = hold;
}

size_t RendezvousSim::AnswerQueries(bool found, uint32_t type, const WJ_ADDR_S& addr, const std::string& proxy) {
  std::vector<uint32_t> held;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // The swap empties the list under the lock, so each held query is answered once and the node
    // is called without mutex_ held.
    held.swap(heldQueries_);
  }
  IWJNode* node = node_.load();
  if (!node) return held.size();
  // The owner's status record: u32 Type, the address, char Proxy[128].
  uint8_t rec[152] = {};
  std::memcpy(rec, &type, 4);
  // The address has the 20 bytes from 4 up to the proxy at 24, and 24 + 128 = 152 fills the
  // record.
  std::memcpy(rec + 4, &addr, sizeof addr);
  std::snprintf(reinterpret_cast<char*>(rec) + 24, 128, "%s", proxy.c_str());
  for (uint32_t handle : held) {
    if (found)
      node->ObjectExtReply(self_, 0, rec, sizeof rec, handle);
    else
      node->ObjectExtReply(self_, WJ_NODE_ERR_LOGOUT, nullptr, 0, handle);
  }
  return held.size();
}

void RendezvousSim::SetReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> l(mutex_);
  delayMs_ = ms;
  // The thread starts with the first delay above 0 and then stays. Going back to 0 only makes new
  // answers skip the queue; those already queued still leave at their due time. After a DelayStop
  // the thread is no longer joinable, so a new delay starts another one.
  if (ms && !delayer_.joinable()) {
    delayStop_ = false;
    delayer_ = std::thread([this] { DelayLoop(); });
  }
}

void RendezvousSim::DelayStop() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    delayStop_ = true;
    later_.clear();
  }
  laterCond_.notify_all();
  // Joined without the lock, because DelayLoop needs mutex_ to see the flag and leave.
  if (delayer_.joinable()) delayer_.join();
}

void RendezvousSim::Reply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t handle) {
  IWJNode* node = node_.load();
  if (!node) return;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Once delayStop_ is set no thread would take a queued answer, so it goes out directly even if
    // a delay is still set.
    if (delayMs_ && !delayStop_) {
      // The two flags keep apart what the copied bytes alone can't show: no data at all, and a
      // text passed with size 0.
      Later w{std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_), object, error, handle,
              data == nullptr, data && size == 0, std::string()};
      if (data) {
        const char* p = static_cast<const char*>(data);
        // The bytes are copied because the caller's buffer, such as the record on Login's stack,
        // is gone by the due time. A text is copied with its NUL: "0" takes 2 bytes.
        w.bytes.assign(p, size ? size : std::strlen(p) + 1);
      }
      later_.push_back(std::move(w));
      laterCond_.notify_all();
      return;
    }
  }
  node->ObjectExtReply(object, error, data, size, handle);
}

void RendezvousSim::DelayLoop() {
  std::unique_lock<std::mutex> l(mutex_);
  while (!delayStop_) {
    if (later_.empty()) {
      laterCond_.wait(l);
      continue;
    }
    // Only the front is looked at, which keeps the answers in order. If the delay drops from 500
    // to 100 ms, a newer answer still waits behind an older one.
    const auto due = later_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      // A new answer or a stop also ends this wait, so the loop checks everything again from its
      // top.
      laterCond_.wait_until(l, due);
      continue;
    }
    Later w = std::move(later_.front());
    later_.pop_front();
    l.unlock();
    // The node takes its own lock: none of ours is held across the call.
    if (IWJNode* node = node_.load())
      node->ObjectExtReply(w.object, w.error, w.none ? nullptr : w.bytes.data(),
                           w.text ? 0 : static_cast<uint32_t>(w.bytes.size()), w.handle);
    l.lock();
  }
}

std::vector<std::string> RendezvousSim::Events() {
  std::lock_guard<std::mutex> l(mutex_);
  return events_;
}

std::vector<std::string> RendezvousSim::Users() {
  std::lock_guard<std::mutex> l(mutex_);
  std::vector<std::string> r;
  // A user who logged out stays in the map with a count of 0 and is left out here.
  for (const auto& u : online_)
    if (u.second > 0) r.push_back(u.first);
  return r;
}

std::vector<std::string> RendezvousSim::PeerNames() {
  std::vector<std::string> r;
  IWJNode* node = node_.load();
  // Without a node the walk starts at 0 and ends at once, so the step expression never uses a null
  // node.
  for (uint32_t o = node ? node->ObjectEnum(0, 0) : 0; o; o = node->ObjectEnum(o, 0)) {
    if (o == self_) continue;
    r.push_back(PeerName(o));
  }
  return r;
}

// Searches the whole history, so an event recorded before the call counts at once, and a repeated
// event can't be told from its first occurrence.
bool RendezvousSim::WaitEvent(const std::string& event) {
  std::unique_lock<std::mutex> l(mutex_);
  // The bound only keeps a broken build from hanging a test.
  return cond_.wait_for(l, std::chrono::seconds(30), [&] {
    for (const auto& e : events_)
      if (e == event) return true;
    return false;
  });
}

void RendezvousSim::Record(const std::string& event) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    events_.push_back(event);
  }
  cond_.notify_all();
}

std::string RendezvousSim::PeerName(uint32_t peer) {
  char name[128];
  IWJNode* node = node_.load();
  return node && node->ObjectGetName(peer, name, sizeof name) ? name : "";
}

void RendezvousSim::OnReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) {}

bool RendezvousSim::PasswordMatches(uint32_t peer, const std::string& stored, const std::string& given) {
  if (stored == given) return true;
  // A client may send its password as the digest bound to this pair of peers.
  uint8_t rec[384] = {};
  // Both texts must leave room for a NUL in their fields: 256 bytes for the stored one, then 128
  // for the given one, 384 together.
  if (stored.size() >= 256 || given.size() >= 128) return false;
  std::memcpy(rec, stored.data(), stored.size());
  std::memcpy(rec + 256, given.data(), given.size());
  // The peer object does the comparison, and 0 from it counts as a match. Callers must not hold
  // mutex_ here, as this calls into the node.
  uint32_t r = node_.load()->ObjectRequest(peer, 40, rec, sizeof rec, 0);
  std::memset(rec, 0, sizeof rec);
  return r == 0;
}

// The client's login: address[20], user[128], password[128], param[256], client[128].
int32_t RendezvousSim::Login(uint32_t object, const uint8_t* rec, uint32_t size, uint32_t handle, uint32_t peer) {
  std::string user, pass, param, client;
  // The fields follow each other without gaps: 20 + 128 + 128 + 256 + 128 = 660. All four texts
  // must be well formed, though only user and password are used below.
  if (size != 660 || !Field(rec + 20, 128, &user) || !Field(rec + 148, 128, &pass) ||
      !Field(rec + 276, 256, &param) || !Field(rec + 532, 128, &client)) {
    Reply(object, WJ_NODE_ERR_PARAM, nullptr, 0, handle);
    return -1;
  }
  bool known = false, silent = false;
  User u;
  Answer a;
  {
    // Everything needed is copied under the lock, so the password check can call the node without
    // it.
    std::lock_guard<std::mutex> l(mutex_);
    auto it = users_.find(user);
    known = it != users_.end();
    if (known) u = it->second;
    // The account is what follows the last underscore. In "_CLT_12_bob" that mark is at 7, which
    // gives "bob"; "_CLT_bob" has its last mark at 4 and names no account. An exact entry in
    // users_ goes first.
    size_t mark = user.rfind('_');
    if (!known && user.compare(0, 5, "_CLT_") == 0 && mark != std::string::npos && mark > 5) {
      auto acc = accounts_.find(user.substr(mark + 1));
      known = acc != accounts_.end();
      if (known) u = acc->second;
    }
    a = answer_;
    silent = silent_;
  }
  bool ok = known && PasswordMatches(peer, u.password, pass);
  pass.assign(pass.size(), '\0');
  if (silent) {
    Record("unanswered " + user);
    return -1;
  }
  if (!ok) {
    Reply(object, WJ_NODE_ERR_LOGIN, nullptr, 0, handle);
    Record("refused " + user);
    return -1;
  }
  // The answer: u16 Expire (in the first word), u32 Type at 4, session[128] at 8, param[256] at 136.
  uint8_t out[392] = {};
  // The parts fill the record: 8 + 128 = 136 and 136 + 256 = 392.
  std::memcpy(out, &a.expire, 2);
  std::memcpy(out + 4, &u.type, 4);
  PutField(out + 8, 128, a.session);
  PutField(out + 136, 256, a.param);
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Counted before the answer leaves, so a client that has its answer is already listed by
    // Users. It is a count because a name can log in more than once: two logins and one logout
    // leave 1.
    ++online_[user];
  }
  Reply(object, 0, out, sizeof out, handle);
  Record("login " + user);
  return -1;
}

int32_t RendezvousSim::OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                    uint32_t handle, uint32_t param) {
  // Requests for other objects, or before Start has set self_, are left with 0.
  if (!node_ || object != self_) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string text;
  switch (method) {
    case 32:
      return Login(object, p, size, handle, param);
    case 33:  // a client logged out or was dropped: name[128]
      if (size == 128 && Field(p, 128, &text)) {
        {
          std::lock_guard<std::mutex> l(mutex_);
          // The count never falls below 0, even for a name that did not log in.
          if (online_[text] > 0) --online_[text];
        }
        Record("logout " + text);
      }
      return 0;
    case 34: {  // a peer asked for a name nobody logged in with: name[128]
      // Held before it is told: a test that saw the query answers it at once.
      bool held = false;
      {
        std::lock_guard<std::mutex> l(mutex_);
        if (holdQueries_ && handle) {
          heldQueries_.push_back(handle);
          held = true;
        }
      }
      if (size == 128 && Field(p, 128, &text)) Record("query " + text);
      // The query stays open until AnswerQueries uses its handle.
      if (held) return -1;
      return WJ_NODE_ERR_LOGOUT;
    }
    case 35: {  // a call: "%u:%s"; method 16 reports connection information
      // Size 0 means a text ended by its NUL; a text sent with its size may carry the NUL too,
      // which is taken off below so that both forms are recorded alike.
      text.assign(static_cast<const char*>(data), size ? size : std::strlen(static_cast<const char*>(data)));
      if (!text.empty() && text.back() == 0) text.pop_back();
      std::string who = PeerName(param);
      // Only the exact prefix counts as a report: "16:a" does, "160:a" is a call.
      Record((text.rfind("16:", 0) == 0 ? "report " : "call ") + who + " " + text);
      Reply(object, 0, "0", 0, handle);
      return -1;
    }
    case 36:
      text.assign(static_cast<const char*>(data), size ? size : std::strlen(static_cast<const char*>(data)));
      if (!text.empty() && text.back() == 0) text.pop_back();
      Record("message " + PeerName(param) + " " + text);
      return 0;
    default:
      return 0;
  }
}

}  // namespace orvsim
