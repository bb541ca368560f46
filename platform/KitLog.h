// How the kit's hosts (the SDK's peer-to-peer session, the simulated cameras and servers) show
// the lines the kit hands to their log callback: each at a level of the one log, chosen from the
// level it was written at and, for the lines a table names, from its text.
#pragma once

#include "platform/Log.h"

namespace orv {

// hostLevel: the callback's own argument; kitLevel: the kit's level of a kit log line (0 to 3),
// or 0xFFFFFFFF for a monitor line (whose level is hostLevel: 0 or 1).
Level KitLineLevel(unsigned int hostLevel, unsigned int kitLevel, const char* line);

// Writes the line as a record of `owner`, behind `prefix` (may be empty).
void LogKitLine(LogOwner owner, const char* prefix, unsigned int hostLevel, unsigned int kitLevel, const char* line);

}  // namespace orv
