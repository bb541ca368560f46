// The kit end to end through its function interface: the rendezvous server in
// a process of its own, a camera instance and a client instance on loopback,
// each with its real node, peer class, data class and session layer.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/MonitorRig.h"

extern char** environ;

namespace montest {

using Clock = std::chrono::steady_clock;

// A helper program in a process of its own: lines to its input, lines from its output.
class ChildProcess {
 public:
  ~ChildProcess() { Stop(); }
  bool Spawn(const std::string& prog, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all = {prog};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int r = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (r != 0) pid_ = 0;
    return r == 0;
  }
  // Ends the program by closing its input, and waits for it.
  void Stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = 0;
    if (out_ >= 0) close(out_);
    out_ = -1;
    buf_.clear();
  }
  bool Send(const std::string& line) {
    std::string l = line + "\n";
    return in_ >= 0 && write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // The next line, or "" when none comes within the bound (which only keeps a broken build from hanging).
  std::string ReadLine(int seconds = 20) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (Clock::now() > until || poll(&p, 1, 100) < 0) return "";
      if (p.revents & (POLLIN | POLLHUP)) {
        char c[512];
        ssize_t n = read(out_, c, sizeof c);
        if (n <= 0) return "";
        buf_.append(c, static_cast<size_t>(n));
      }
    }
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// The server process: commands on its input, answers on its output.
class ServerProcess : public ChildProcess {
 public:
  bool Start(const std::string& host, const std::string& port = "0") {
    if (!Spawn(ORV_RENDEZVOUS_HOST, {host, port})) return false;
    std::string line = ReadLine();
    if (line.rfind("address=", 0) != 0) return false;
    address = line.substr(8);
    return true;
  }
  bool AddUser(const std::string& name, const std::string& pass) {
    return Send("user " + name + " " + pass) && ReadLine() == "ok";
  }
  // The server's answers to logins and calls leave that many milliseconds late.
  bool SetReplyDelay(uint32_t ms) { return Send("delay " + std::to_string(ms)) && ReadLine() == "ok"; }
  std::vector<std::string> Events() {
    std::vector<std::string> v;
    if (!Send("events")) return v;
    for (std::string l = ReadLine(); l.rfind("event ", 0) == 0; l = ReadLine()) v.push_back(l.substr(6));
    return v;
  }
  // Waits until the server has recorded an event holding that text.
  bool WaitEvent(const std::string& part) {
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      for (auto& e : Events())
        if (e.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string address;
};

// A camera instance in a process of its own: it echoes what it reads and prints its events.
class CameraProcess : public ChildProcess {
 public:
  // Started and logged in.
  bool Start(const std::string& server, const std::string& user, const std::string& pass) {
    return Spawn(ORV_CAMERA_HOST, {server, user, pass}) && ReadLine(60) == "login";
  }
};

struct Ev {
  uint32_t sess, event, prio;
};

// An instance whose events a thread of its own collects, as a host's loop does.
class Host {
 public:
  Host(uint32_t mode, const std::string& user, const std::string& pass, const std::string& server) {
    tagWJ_INIT_CFG_S cfg{};
    result = wjInitialize(&h, mode, user.c_str(), pass.c_str(), server.c_str(), "", &cfg, &Lines::Sink);
    if (result == 0) loop = std::thread([this] { Loop(); });
  }
  ~Host() { Cleanup(); }
  void Cleanup() {
    if (!h) return;
    stop = true;
    if (loop.joinable()) loop.join();
    wjCleanup(h);
    h = 0;
  }
  // Waits for an event (of a session, or any when sess is ~0u), taking it.
  bool Wait(uint32_t event, uint32_t sess = ~0u, Ev* got = nullptr, int seconds = 30) {
    std::unique_lock<std::mutex> l(mutex);
    return cond.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (auto it = events.begin(); it != events.end(); ++it)
        if (it->event == event && (sess == ~0u || it->sess == sess)) {
          if (got) *got = *it;
          events.erase(it);
          return true;
        }
      return false;
    });
  }
  std::string Self() {
    char b[128] = "";
    wjSelf(h, b, sizeof b);
    return b;
  }
  // Messages read, per session and priority, in order.
  std::vector<std::string> Received(uint32_t sess, uint32_t prio) {
    std::lock_guard<std::mutex> l(mutex);
    return received[{sess, prio}];
  }
  bool WaitReceived(uint32_t sess, uint32_t prio, size_t n, int seconds = 60) {
    std::unique_lock<std::mutex> l(mutex);
    return cond.wait_for(l, std::chrono::seconds(seconds), [&] { return received[{sess, prio}].size() >= n; });
  }
  // Writes one message, waiting out a full queue.
  int Write(uint32_t sess, const std::string& data, uint32_t prio) {
    auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      int r = wjWrite(h, sess, data.data(), static_cast<uint32_t>(data.size()), prio);
      if (r != WJ_ERROR_BUSY || Clock::now() > until) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mutex);
    events.clear();
  }
  bool echo = false;  // write every message back on its priority
  uint32_t h = 0;
  int result = -1;

 private:
  void Loop() {
    std::vector<char> buf(WJ_DATA_RECV_SIZE);
    while (!stop) {
      uint32_t s = 0, e = 0, p = 4;
      if (wjEvent(h, &s, &e, &p, 100) != 0) continue;
      if (e == WJ_EVENT_READ) {
        uint32_t prio = 0;
        int n;
        while ((n = wjRead(h, s, buf.data(), static_cast<uint32_t>(buf.size()), &prio)) > 0) {
          std::string m(buf.data(), static_cast<size_t>(n));
          {
            // Recorded before the echo goes, so a peer that has the echo finds it recorded.
            std::lock_guard<std::mutex> l(mutex);
            received[{s, prio}].push_back(m);
            cond.notify_all();
          }
          if (echo) Write(s, m, prio);
        }
        continue;
      }
      std::lock_guard<std::mutex> l(mutex);
      events.push_back({s, e, p});
      cond.notify_all();
    }
  }
  std::atomic<bool> stop{false};
  std::thread loop;
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Ev> events;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::string>> received;
};

class MonitorE2E : public MonitorRig {
 protected:
  void SetUp() override {
    MonitorRig::SetUp();
    g_pfnMonitorNewNode = &wjNewNode;  // the kit's own node, as outside the tests
    g_monitorManualTick = 0;
    s_uLogMask = 1;
    ASSERT_TRUE(server.Start("127.0.21.1"));
    ASSERT_TRUE(server.AddUser("_CMR_cam1", "cam-pass"));
  }
  void TearDown() override {
    client.reset();
    camera.reset();
    MonitorRig::TearDown();
    server.Stop();
  }
  // A camera and a client, both logged in, the client's session connected.
  void Connect() {
    camera.reset(new Host(WJ_MODE_CAMERA, "cam1", "cam-pass", server.address));
    ASSERT_EQ(camera->result, 0);
    camera->echo = true;
    ASSERT_TRUE(camera->Wait(WJ_EVENT_LOGIN));
    client.reset(new Host(WJ_MODE_CLIENT, "alice", "alice-pass", server.address));
    ASSERT_EQ(client->result, 0);
    // Admitted under the name it made for itself; a first refused try is retried.
    ASSERT_TRUE(server.AddUser(client->Self(), "alice-pass"));
    ASSERT_TRUE(client->Wait(WJ_EVENT_LOGIN, ~0u, nullptr, 60));
    ASSERT_EQ(wjOpen(client->h, "cam1", &sess), 0);
    Ev c;
    ASSERT_TRUE(client->Wait(WJ_EVENT_CONNECT, sess, &c));
    ASSERT_TRUE(camera->Wait(WJ_EVENT_CONNECT, ~0u, &c));
    camSess = c.sess;
  }
  // The session's connection information once it has come (the path code is 0 until then).
  static bool PathKnown(Host& h, uint32_t sess, tagWJ_INFO_S* info) {
    for (int i = 0; i < 2000; ++i) {
      if (wjInfo(h.h, sess, info) == 0 && info->uThrough != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A message whose content its sequence number and priority fix.
  static std::string Message(uint32_t seq, uint32_t prio, size_t size) {
    std::string m(size, '\0');
    uint32_t x = seq * 2654435761u + prio;
    for (size_t i = 0; i < size; ++i) {
      x = x * 1103515245u + 12345u;
      m[i] = static_cast<char>(x >> 24);
    }
    if (size >= 8) {
      std::memcpy(&m[0], &seq, 4);
      std::memcpy(&m[4], &prio, 4);
    }
    return m;
  }

  ServerProcess server;
  std::unique_ptr<Host> camera, client;
  uint32_t sess = 0, camSess = 0;
};

}  // namespace montest
