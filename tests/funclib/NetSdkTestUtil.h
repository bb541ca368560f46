// Shared pieces of the direct-path tests: a recorder of the direct-path callbacks that tests wait
// on (bounded waits, never timed assertions), and per-test loopback addresses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/FuncDefine.h"

namespace netsdktest {

struct StatusEvent {
  long handle;
  long status;
  std::string text;
  ALARM_ITEM alarm;  // for status 23
};

struct ReplyEvent {
  long handle;
  long code;
  std::string body;
};

struct SerialEvent {
  long handle;
  unsigned long len;
  ALARM_ITEM item;
};

// Collects what the direct-path callbacks report. Register with the user value &events.
class Events {
 public:
  static long OnStatus(long handle, long status, char* text, void* user) {
    auto* self = static_cast<Events*>(user);
    StatusEvent e{handle, status, std::string(), ALARM_ITEM{}};
    if (status == 23 && text)
      std::memcpy(&e.alarm, text, sizeof e.alarm);
    else if (text)
      e.text = text;
    std::function<void(const StatusEvent&)> hook;
    {
      std::lock_guard<std::mutex> lock(self->m_);
      self->statuses_.push_back(e);
      hook = self->onStatus;
    }
    if (hook) hook(e);
    std::lock_guard<std::mutex> lock(self->m_);
    self->cv_.notify_all();
    return 0;
  }
  static long OnReply(long handle, long code, char* body, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->replies_.push_back(ReplyEvent{handle, code, body ? body : ""});
    self->cv_.notify_all();
    return 0;
  }
  static long OnSerial(long handle, char* data, unsigned long len, void* user) {
    auto* self = static_cast<Events*>(user);
    SerialEvent e{handle, len, ALARM_ITEM{}};
    if (data && len == sizeof(ALARM_ITEM)) std::memcpy(&e.item, data, sizeof e.item);
    std::lock_guard<std::mutex> lock(self->m_);
    self->serials_.push_back(e);
    self->cv_.notify_all();
    return 0;
  }

  std::vector<StatusEvent> Statuses() {
    std::lock_guard<std::mutex> lock(m_);
    return statuses_;
  }
  std::vector<ReplyEvent> Replies() {
    std::lock_guard<std::mutex> lock(m_);
    return replies_;
  }
  std::vector<SerialEvent> Serials() {
    std::lock_guard<std::mutex> lock(m_);
    return serials_;
  }
  int CountStatus(long status) {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (auto& e : statuses_) n += e.status == status ? 1 : 0;
    return n;
  }
  // Waits until `count` reports of `status` have come.
  bool WaitStatus(long status, int count = 1, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      int n = 0;
      for (auto& e : statuses_) n += e.status == status ? 1 : 0;
      return n >= count;
    });
  }
  bool WaitReplies(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return replies_.size() >= count; });
  }
  // Waits until a reply whose low 24 bits are `code` has come.
  bool WaitReplyTo(long code, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& e : replies_)
        if ((e.code & 0xFFFFFF) == code) return true;
      return false;
    });
  }
  bool WaitSerials(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return serials_.size() >= count; });
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(m_);
    statuses_.clear();
    replies_.clear();
    serials_.clear();
    onStatus = nullptr;
  }
  // Callbacks stay registered for the life of the process, so tests that register one share this
  // recorder (one test at a time), which outlives them all.
  static Events& Shared() {
    static Events* e = new Events;
    return *e;
  }

  // Runs on the session thread for each status report (outside the recorder's lock).
  void SetOnStatus(std::function<void(const StatusEvent&)> fn) {
    std::lock_guard<std::mutex> lock(m_);
    onStatus = std::move(fn);
  }

 private:
  std::function<void(const StatusEvent&)> onStatus;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<StatusEvent> statuses_;
  std::vector<ReplyEvent> replies_;
  std::vector<SerialEvent> serials_;
};

}  // namespace netsdktest
