// The RTSP client's log hook: every diagnostic of the client goes through loge to the one sink.
#pragma once
#include "Funclib/Rtsp/rtspclient.h"

namespace rtsp {

// Formats into a 1500-byte buffer (at most 1499 characters), masks secrets (Digest responses,
// URL credentials, passwords) and hands the line to the sink; without a sink nothing is formatted.
void loge(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "[file-line]what, error(errno): text" through loge.
void printerrno(const char* what, const char* file, int line);
bool haslogsink();

}  // namespace rtsp

#define RTSP_PRINTERRNO(what) ::rtsp::printerrno(what, __FILE__, __LINE__)
