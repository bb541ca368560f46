// A recording stand-in for the library calls of the demo: every call becomes one line, and the
// player side keeps the set of ports handed out so a test can tell a frame given to a freed port.
#pragma once
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/DemoLibs.h"

namespace fake {

// One line of the log. The thread id is the caller's own, so a test can tell on which thread the
// demo made a call; header stays empty for other calls.
struct Call {
  std::string text;
  std::thread::id thread;
  std::vector<char> header;  // PC_OpenStream: the header handed over
};

// Shared by the fake calls, which may come from several threads, and the test; m guards it. The
// calls log and the set of live ports change independently: taking the log leaves ports and
// counters as they are.
struct State {
  std::mutex m;
  std::vector<Call> calls;
  // Scripted answers go out first and do not advance nextPort: with {5, -1} queued the calls give
  // 5, -1, 1, 2.
  std::deque<int> ports;  // what PC_GetProt returns next; empty: count up from 1
  int nextPort = 1;
  std::set<int> live;
  int framesToDeadPorts = 0;
  int frames = 0;
  bool record = true;  // off: frames are only checked, not written down
};

// A local static of an inline function is one object for the whole program, made on first use. It
// outlives a single test, so ports, counters and record carry over unless a test sets them back.
inline State& S() {
  static State s;
  return s;
}

// Locks S().m itself, and std::mutex is not recursive: calling this with the lock held would hang.
inline void Add(const std::string& text, std::vector<char> header = {}) {
  std::lock_guard<std::mutex> lock(S().m);
  S().calls.push_back({text, std::this_thread::get_id(), std::move(header)});
}

// The swap empties the log under the lock, so each call returns what came since the one before.
inline std::vector<Call> Take() {
  std::lock_guard<std::mutex> lock(S().m);
  std::vector<Call> c;
  c.swap(S().calls);
  return c;
}

// Threads and headers are lost here, because Take has already emptied the log.
inline std::vector<std::string> TakeTexts() {
  std::vector<std::string> t;
  for (auto& c : Take()) t.push_back(c.text);
  return t;
}

// Building a std::string from a null pointer is undefined, so null gets a visible text of its own.
inline std::string Str(const char* s) { return s ? std::string(s) : std::string("(null)"); }

// Fills the call table only; it does not reset S().
inline void Install() {
  DemoLibs& l = Libs();
  l.FC_init = [] { Add("FC_init"); return 0; };
  // The callback is dropped, not kept: no event ever comes from this fake, so a test has to call
  // the demo's function itself.
  l.FC_SetMsgRspCallBack = [](MsgRspCallBack_t) { Add("FC_SetMsgRspCallBack"); return 0; };
  l.FC_SetMediaRecvCallBack = [](MediaRecvCallBack_t) { Add("FC_SetMediaRecvCallBack"); return 0; };
  l.FC_Login = [](const char* u, const char* p, const char* s, unsigned short port) {
    Add("FC_Login(" + Str(u) + "," + Str(p) + "," + Str(s) + "," + std::to_string(port) + ")");
    return 7;
  };
  l.FC_Logout = [] { Add("FC_Logout"); return 0; };
  l.FC_AddWatch = [](const char* d, int s, int f) {
    Add("FC_AddWatch(" + Str(d) + "," + std::to_string(s) + "," + std::to_string(f) + ")");
    return 0;
  };
  l.FC_StopWatch = [](const char* d) { Add("FC_StopWatch(" + Str(d) + ")"); return 0; };
  l.FC_StartTalk = [](const char* d, bool mic) { Add("FC_StartTalk(" + Str(d) + "," + (mic ? "true" : "false") + ")"); return 0; };
  l.FC_StopTalk = [](const char* d) { Add("FC_StopTalk(" + Str(d) + ")"); return 0; };
  l.FC_StartAlertorBind = [](const char* d) { Add("FC_StartAlertorBind(" + Str(d) + ")"); return 0; };
  l.FC_StopAlertorBind = [](const char* d) { Add("FC_StopAlertorBind(" + Str(d) + ")"); return 0; };
  l.FC_GetAlertorList = [](const char* d) { Add("FC_GetAlertorList(" + Str(d) + ")"); return 0; };
  l.FC_DelAlertorBind = [](const char* d, const char* a) { Add("FC_DelAlertorBind(" + Str(d) + "," + Str(a) + ")"); return 0; };
  l.FC_SetSecurity = [](const char* d, const char* a, int t, int e) {
    Add("FC_SetSecurity(" + Str(d) + "," + Str(a) + "," + std::to_string(t) + "," + std::to_string(e) + ")");
    return 0;
  };
  l.FC_GetSecurity = [](const char* d) { Add("FC_GetSecurity(" + Str(d) + ")"); return 0; };
  l.FC_SetAlertorAlias = [](const char* d, const char* a, const char* n) {
    Add("FC_SetAlertorAlias(" + Str(d) + "," + Str(a) + "," + Str(n) + ")");
    return 0;
  };
  l.FC_SetAlertorPreset = [](const char* d, const char* a, int p) {
    Add("FC_SetAlertorPreset(" + Str(d) + "," + Str(a) + "," + std::to_string(p) + ")");
    return 0;
  };
  l.FC_GetAlmPicture = [](const char* d, const char* id, int i, const char* path) {
    Add("FC_GetAlmPicture(" + Str(d) + "," + Str(id) + "," + std::to_string(i) + "," + Str(path) + ")");
    return 0;
  };
  l.FC_ConfirmAlertorAlm = [](const char* d, const char* a) { Add("FC_ConfirmAlertorAlm(" + Str(d) + "," + Str(a) + ")"); return 0; };

  l.PC_Init = [] { Add("PC_Init"); return 0; };
  l.PC_GetProt = [] {
    int p;
    {
      std::lock_guard<std::mutex> lock(S().m);
      if (!S().ports.empty()) {
        p = S().ports.front();
        S().ports.pop_front();
      } else {
        p = S().nextPort++;
      }
      // A scripted 0 or negative port is returned but never live, so a frame sent to it counts as
      // sent to a dead port.
      if (p > 0) S().live.insert(p);
    }
    // Outside the block above, since Add takes the same lock.
    Add("PC_GetProt->" + std::to_string(p));
    return p;
  };
  // The port is dead before its line is logged. Freeing an unknown port changes nothing but still
  // leaves a line.
  l.PC_FreeProt = [](int p) {
    {
      std::lock_guard<std::mutex> lock(S().m);
      S().live.erase(p);
    }
    Add("PC_FreeProt(" + std::to_string(p) + ")");
    return 0;
  };
  l.PC_SetDecCallBack = [](int p, DecCallBack_t, void*) { Add("PC_SetDecCallBack(" + std::to_string(p) + ")"); return 0; };
  l.PC_OpenStream = [](int p, char* h, int len, int type, int depth) {
    Add("PC_OpenStream(" + std::to_string(p) + ",type" + std::to_string(type) + "," + std::to_string(len) + "," +
            std::to_string(depth) + ")",
        std::vector<char>(h, h + len));
    return 0;
  };
  // Check, counters and log share one lock, so a port cannot be freed between them. With record
  // off the counters still run.
  auto frame = [](const std::string& text, int port) {
    std::lock_guard<std::mutex> lock(S().m);
    ++S().frames;
    if (!S().live.count(port)) ++S().framesToDeadPorts;
    if (S().record) S().calls.push_back({text, std::this_thread::get_id(), {}});
  };
  // Static so that the lambdas below can use it without a capture.
  static auto s_frame = frame;
  l.PC_InputVideoData = [](int p, char*, int len, int flag, unsigned ts) {
    s_frame("PC_InputVideoData(" + std::to_string(p) + "," + std::to_string(len) + "," + std::to_string(flag) + "," +
                std::to_string(ts) + ")",
            p);
    return 0;
  };
  l.PC_InputAudioData = [](int p, char*, int len, unsigned ts) {
    s_frame("PC_InputAudioData(" + std::to_string(p) + "," + std::to_string(len) + "," + std::to_string(ts) + ")", p);
    return 0;
  };
  // The pointer's value differs between runs; only null or not null is written, so lines can be
  // compared.
  l.PC_Play = [](int p, void* v) { Add("PC_Play(" + std::to_string(p) + "," + (v ? "view" : "nil") + ")"); return 0; };
  l.PC_Stop = [](int p) { Add("PC_Stop(" + std::to_string(p) + ")"); return 0; };
  l.PC_PlaySound = [](int p) { Add("PC_PlaySound(" + std::to_string(p) + ")"); return 0; };
  l.PC_StopSound = [] { Add("PC_StopSound"); return 0; };
}

}  // namespace fake
