#include "platform/KitLog.h"

#include <cstring>
#include <string>

namespace orv {
namespace {

constexpr unsigned int kMonitorLine = 0xFFFFFFFFu;

struct TextLevel {
  const char* part;
  Level level;
};

// Lines whose level their text decides, first match first. The kit writes its failures at
// level 0 and its milestones at 1, and its monitor writes both state changes and failures at 0:
// the failures a user must hear of are named here, the per-packet lines too.
const TextLevel kByText[] = {
    // Per packet: a read that found nothing, the rest of a frame.
    {"CWJMonitorNode::DataRead, iErr=24", Level::Trace},
    {"CWJMonitorNode::DataRemain, iErr=24", Level::Trace},
    // Failures of the monitor, written at its level 0 with its state changes.
    {"Monitor: NodeStart: ", Level::Warning},  // Init node failed, Login failed, Parse server addr failed
    {"Monitor::MsgRestart", Level::Warning},
    {"Monitor::MsgLoginReply, uErr=", Level::Debug},
    {"Monitor::MsgDataSync, Disconnected.", Level::Warning},
    {"Monitor::MsgDataSync, Out of step.", Level::Warning},
    {"Monitor: TimerCamera, Drop session", Level::Warning},
    {"Monitor: TimerClient, Drop session", Level::Warning},
    {"CWJMonitor::Write, no peer, out of step.", Level::Warning},
    {"queue full", Level::Warning},
    {"dropped", Level::Warning},
    {"iErr=WJ_ERROR_", Level::Warning},
    {"bad instid", Level::Warning},
    {"bad information", Level::Warning},
    {"not exist", Level::Warning},
    {"refused data object", Level::Warning},
    {"Server unsync", Level::Warning},
    {"no sync", Level::Warning},
    {"No connected", Level::Warning},
    {"service off", Level::Warning},
    {"failed", Level::Warning},
    {"falied", Level::Warning},
};

Level ByKitLevel(unsigned int hostLevel, unsigned int kitLevel) {
  if (kitLevel == kMonitorLine) return hostLevel == 0 ? Level::Debug : Level::Trace;
  switch (kitLevel) {
    case 0:
      return Level::Warning;  // the kit's failures
    case 1:
    case 2:
      return Level::Debug;  // start and stop milestones, send failures the session recovers from
    default:
      return Level::Trace;  // step by step
  }
}

}  // namespace

Level KitLineLevel(unsigned int hostLevel, unsigned int kitLevel, const char* line) {
  // The kit's send failures (2) and steps (3) stay where the kit put them, whatever they say.
  if (line && (kitLevel == kMonitorLine || kitLevel <= 1))
    for (const TextLevel& t : kByText)
      if (std::strstr(line, t.part)) return t.level;
  return ByKitLevel(hostLevel, kitLevel);
}

void LogKitLine(LogOwner owner, const char* prefix, unsigned int hostLevel, unsigned int kitLevel, const char* line) {
  if (!line) return;
  Level level = KitLineLevel(hostLevel, kitLevel, line);
  if (!LogOn(level, owner)) return;
  LogText(level, owner, std::string(prefix ? prefix : "") + line);
}

}  // namespace orv
