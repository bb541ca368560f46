// Keeps the diagnostic lines written while it lives (each line without its newline), for tests
// that check what was logged. Lines may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace orvtest {

class LogCapture {
 public:
  LogCapture() { orv::SetLogSink(&Sink, this); }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture early; the lines kept so far stay.
  void Stop() { orv::SetLogSink(nullptr, nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // A whole line; a trailing newline in `line` is ignored, as the sink gets lines without one.
  bool HasLine(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l == line || l + "\n" == line) return true;
    return false;
  }
  // Part of any line.
  bool Contains(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  static void Sink(const std::string& line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lines_.push_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvtest
