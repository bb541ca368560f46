// Diagnostics: the one log every component writes through. A record has a level, an owner (the
// component that wrote it) and a text; on standard output it is one line,
//   "warn  [cloud] CCSInf: connection refused by 127.0.0.2:80."
// with the text's own line breaks and other control characters shown escaped.
//
// What is shown is chosen by ORVANTA_LOG=LEVEL[,owner=LEVEL...] (levels error, warning, info,
// debug, trace; owners as OwnerName gives them), or by ORVANTA_DEBUG (1 debug, 2 and up trace)
// when ORVANTA_LOG is not set. The default is info: warnings, errors and the few lines a user
// follows; everything else is written at debug or trace.
#pragma once
#include <cstdint>
#include <string>

namespace orv {

enum class Level : int { Error = 0, Warning = 1, Info = 2, Debug = 3, Trace = 4 };

// One owner per component, with one spelling each (OwnerName).
enum class LogOwner : int {
  App,       // the demo application
  Sdk,       // the FC_ layer
  Cloud,     // the cloud client and its device list
  Media,     // the sessions' media output and recording
  P2p,       // the peer-to-peer device session
  Upnp,      // the direct device session of the cloud path
  Session,   // the other device-session units (RTSP wrapper, talk capture)
  NetSdk,    // the direct device path: registry, command session, stream objects, LAN search
  Xml,       // the device protocol's helpers
  Rtsp,      // the RTSP client
  Mp4,       // the recorder
  Vms,       // the VMS client
  MediaSrv,  // the media-server client
  Play,      // the playback library
  Kit,       // the peer-to-peer kit's own lines
  Sim,       // the simulated world
  Platform,  // the platform stand-ins
  kCount
};

const char* LevelName(Level level);      // "error", "warning", "info", "debug", "trace"
const char* OwnerName(LogOwner owner);   // "app", "sdk", "cloud", ...

// Writes one record. Safe from any thread; nothing is formatted unless a record of this level
// and owner goes somewhere (LogOn).
void Log(Level level, LogOwner owner, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void LogError(LogOwner owner, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogWarn(LogOwner owner, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogInfo(LogOwner owner, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogDebug(LogOwner owner, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogTrace(LogOwner owner, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A text that is not a format.
void LogText(Level level, LogOwner owner, const std::string& text);

// Whether a record of this level and owner is shown or reaches a sink: callers test it before
// building an expensive text.
bool LogOn(Level level, LogOwner owner);

// Chooses what is shown, as ORVANTA_LOG does: "LEVEL[,owner=LEVEL...]". Owners not named take
// the first LEVEL (info when it is left out). False, and nothing changed, for a text that names
// an unknown level or owner; *why then says which.
bool SetLogSpec(const std::string& spec, std::string* why = nullptr);
// Back to the environment's choice (ORVANTA_LOG, else ORVANTA_DEBUG, else info).
void ResetLogSpec();
// Shown at this level and more urgent for this owner.
Level ShownLevel(LogOwner owner);
// Parses a level name ("warn" is taken for "warning"); false for any other text.
bool ParseLevel(const std::string& name, Level* level);

// Replaces secrets in a text that is about to be logged: Password values in XML attributes and
// elements, password fields of forms and JSON, Digest responses, and credentials in URLs.
std::string MaskSecrets(const std::string& text);

// The text as it goes out on one line: line breaks as \n and \r, other control characters as
// \xHH; trailing line breaks dropped.
std::string OneLine(const std::string& text);
// The console line of a record: "warn  [cloud] text".
std::string ConsoleLine(Level level, LogOwner owner, const std::string& text);

// Quiet: records are still made (and masked where their callers mask them) and reach the sinks,
// but none is written to standard output. The fuzz targets run quiet: millions of inputs must
// not write gigabytes of lines.
void SetLogQuiet(bool quiet);

// Sinks see records as they are written (besides standard output), their texts without trailing
// line breaks. A sink gets every record at `upTo` or more urgent, and with `asShown` also every
// record that standard output shows. Sinks run under the log's lock, one record at a time: a
// sink must not log. Up to 8 sinks; AddLogSink returns 0 when none is free.
struct LogRecord {
  Level level;
  LogOwner owner;
  const std::string& text;
};
using LogSink = void (*)(const LogRecord& record, void* user);
int AddLogSink(LogSink sink, void* user, Level upTo, bool asShown = false);
void RemoveLogSink(int id);

}  // namespace orv
