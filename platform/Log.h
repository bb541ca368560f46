// Diagnostics: single lines on standard output, each beginning with its class or unit prefix.
#pragma once
#include <string>

namespace orv {

// Writes one line (a newline is added when the text has none). Safe from any thread.
void LogLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogText(const std::string& line);

// 0: normal lines only; 1: more detail; 2 and up: per-frame lines. ORVANTA_DEBUG sets the start value.
int LogLevel();
void SetLogLevel(int level);

// Replaces secrets in a text that is about to be logged: Password values in XML attributes and
// elements, password fields of forms and JSON, Digest responses, and credentials in URLs.
std::string MaskSecrets(const std::string& text);

// Quiet: lines are still made (and masked where their callers mask them) and reach a sink, but
// none is written to standard output. The fuzz targets run quiet: millions of inputs must not
// write gigabytes of lines.
void SetLogQuiet(bool quiet);

// Tests may watch the lines (in addition to standard output). Pass nullptr to stop.
using LogSink = void (*)(const std::string& line, void* user);
void SetLogSink(LogSink sink, void* user);

}  // namespace orv
