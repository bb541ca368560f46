// The media receiver of one watch on the VMS path: a thread of its own connects to the media
// server over TCP, opens the stream, reads packed frames through CMediaStreamReader and hands
// every whole frame to the media sink its owner hands it. It reconnects by itself when the stream falls silent
// or the server closes it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "Funclib/Media/MediaOutput.h"

class CMediaRecvInf {
 public:
  // Every whole frame goes to media (none without one).
  explicit CMediaRecvInf(orv::IMediaSink* media = nullptr);
  virtual ~CMediaRecvInf();
  CMediaRecvInf(const CMediaRecvInf&) = delete;
  CMediaRecvInf& operator=(const CMediaRecvInf&) = delete;

  // Address in network byte order, port in host order.
  int BeginRecvMedia(const char* devId, unsigned int mediaPort2, unsigned int address, unsigned short tcpPort,
                     unsigned int sessionHandle);
  int CreateThread();
  int StopRecvMedia();
  int StopThread();
  static void* MediaRecvThreadProc(void* self);

  const char* DevId() const { return m_szDevId; }

 private:
  void Run();
  void EndThread();
  bool Pause(int ms);  // false when stopped meanwhile

  orv::IMediaSink* const m_sink;
  unsigned int m_nMediaPort2 = 0;
  unsigned int m_nSvrAddr = 0;
  unsigned short m_nTcpPort = 0;
  unsigned int m_nSessionHandle = 0;
  int m_socket = -1;
  char m_szDevId[128] = {0};
  std::atomic<bool> m_bStopped{true};
  pthread_t m_thread{};
  bool m_threadMade = false;
  int m_wake[2] = {-1, -1};  // ends every wait of the thread at once when stopped
};
