// One registry of application callbacks keyed by user value, and its fan-out. The callbacks run
// outside the registry's lock (a callback may log out a device whose thread is fanning out
// meanwhile), yet replacing a callback returns only once no call of the one it replaced is
// running, so the application may free that callback's user value at once. Called from inside a
// call of this registry on the same thread, the replacement cannot wait for that call: it returns
// at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

template <typename Callback>
class CCallbackFanout {
 public:
  // Registers `cb` for `user` (a null `cb` removes it), then waits for the calls in progress.
  void Set(void* user, Callback cb) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (cb)
      m_callbacks[user] = cb;
    else
      m_callbacks.erase(user);
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& r : m_running)
      if (r.second == self) return;
    // Fan-outs that start from now on see the new registration; only earlier ones are waited for.
    const uint64_t upTo = m_nextTicket;
    m_done.wait(lock, [&] { return m_running.empty() || m_running.begin()->first >= upTo; });
  }

  // Calls call(user, callback) for every registration, on a copy taken under the lock.
  template <typename Call>
  void ForEach(Call call) {
    std::map<void*, Callback> callbacks;
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      callbacks = m_callbacks;
      ticket = m_nextTicket++;
      m_running.emplace(ticket, std::this_thread::get_id());
    }
    for (auto& e : callbacks)
      if (e.second) call(e.first, e.second);
    // Notified under the lock: a waiter that returns may free this registry at once, and the
    // notification must not reach a condition that is gone.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running.erase(ticket);
    m_done.notify_all();
  }

  // The last fan-out has left the lock before the registry goes.
  ~CCallbackFanout() { std::lock_guard<std::mutex> lock(m_mutex); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  std::map<void*, Callback> m_callbacks;
  uint64_t m_nextTicket = 0;
  std::map<uint64_t, std::thread::id> m_running;  // fan-outs in progress, by ticket
};
