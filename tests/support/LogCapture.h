// Keeps the log records written while it lives (every level, whatever standard output shows),
// for tests that check what was logged and how urgently. Records may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace orvtest {

class LogCapture {
 public:
  struct Record {
    orv::Level level;
    orv::LogOwner owner;
    std::string text;  // without trailing line breaks
  };

  explicit LogCapture(orv::Level upTo = orv::Level::Trace) { id_ = orv::AddLogSink(&Sink, this, upTo); }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture early; the records kept so far stay.
  void Stop() {
    orv::RemoveLogSink(id_);
    id_ = 0;
  }

  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& r : records_) lines.push_back(r.text);
    return lines;
  }
  // A whole record's text; a trailing newline in `line` is ignored, as records keep none.
  bool HasLine(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : records_)
      if (r.text == line || r.text + "\n" == line) return true;
    return false;
  }
  // Part of any record's text.
  bool Contains(const std::string& part) const {
    orv::Level ignored;
    return LevelOf(part, &ignored);
  }
  // The level of the first record holding `part`, or false when none does.
  bool LevelOf(const std::string& part, orv::Level* level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : records_)
      if (r.text.find(part) != std::string::npos) {
        *level = r.level;
        return true;
      }
    return false;
  }
  // The records at `level` or more urgent (Warning: every warning and error), as console lines,
  // for a test that asserts a clean run (none) or names the one it expects.
  std::vector<std::string> AtOrAbove(orv::Level level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (static_cast<int>(r.level) <= static_cast<int>(level)) out.push_back(orv::ConsoleLine(r.level, r.owner, r.text));
    return out;
  }
  // Whether a warning or an error holding `part` was logged.
  bool Warned(const std::string& part) const {
    for (const std::string& l : AtOrAbove(orv::Level::Warning))
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  static void Sink(const orv::LogRecord& r, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->records_.push_back(Record{r.level, r.owner, r.text});
  }
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  int id_ = 0;
};

}  // namespace orvtest
