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
    {"CWJMonitorNode::DataRead, iErr=24", Level::Debug},
    {"CWJMonitorNode::DataRemain, iErr=24", Level::Debug},
    // The kit's level 0 holds a few lines of a run that goes well: how it set itself up and stopped.
    {"Thread::Start, round-robin priority", Level::Debug},  // the default policy serves
    {"SysNet::NetSelectAddr, Addr=", Level::Debug},
    {"ClassPeer::GetOld, delete.", Level::Debug},
    {"DispProc: Disable, exist", Level::Debug},
    {"Server unsync at objself", Level::Debug},  // the own object's news of a node that is stopping
    {"Peer object not exist, create it now", Level::Debug},
    {"Data object not exist", Level::Debug},  // an event for a session just closed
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
    {"refused data object", Level::Warning},
    {"Server unsync", Level::Warning},
    {"no sync", Level::Warning},
    {"No connected", Level::Warning},
    {"service off", Level::Warning},
    {"failed", Level::Warning},
    {"falied", Level::Warning},
};

Level ByKitLevel(unsigned int hostLevel, unsigned int kitLevel) {
  // Trace holds only what the kit's host shows on request (the monitor's level 1, which wjLevel
  // turns on): every line a host showed by default is there at debug.
  if (kitLevel == kMonitorLine) return hostLevel == 0 ? Level::Debug : Level::Trace;
  // 0: the kit's failures; 1: start and stop milestones; 2: send failures the session recovers
  // from; 3: step by step.
  return kitLevel == 0 ? Level::Warning : Level::Debug;
}

}  // namespace

Level KitLineLevel(unsigned int hostLevel, unsigned int kitLevel, const char* line) {
  // The kit's send failures (2) and steps (3) stay at debug, whatever they say.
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
