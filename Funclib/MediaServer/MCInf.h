// The media-server control client of the VMS path: one UDP socket to every media server,
// requests with the SVPI head, the control head and a zlib body; one session per watched camera
// with its media receiver, the talk session, a receive thread that reports the servers' replies
// to the message callback and a heartbeat thread that tells each server which sessions are open.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "Funclib/FuncDefine.h"
#include "Funclib/MediaServer/MCMsg.h"
#include "Funclib/Media/MediaOutput.h"
#include "Funclib/VmsProto/VmsDevTables.h"
#include "Funclib/VmsProto/VmsSinks.h"

class CMasterDevice;
class CMediaRecvInf;

struct SessionObject {
  char devId[32];
  uint16_t localMediaPort;
  uint16_t tcpMediaPort;
  uint32_t stream;
  uint32_t reqNo;
  uint32_t serverHandle;
  uint32_t sessionId;
  uint32_t serverAddr;  // network byte order
  uint16_t serverPort;  // host order
  uint32_t streamMode;  // 0 until the reply, 1 unicast, 2 multicast
  uint32_t replyWord;
  uint16_t replyHalf;
  uint16_t mediaPort2;
  uint16_t streamFlags;
  KDX_VIDEO_INFO video;
  KDX_AUDIO_INFO audio;
  CMediaRecvInf* recv;  // owned by the session's entry in the list
};

struct TMCMessager {
  uint32_t addr;  // network byte order
  uint16_t port;  // host order
};

class CMCInf : public IVmsServerListSink {
 public:
  // Send-step results besides 0 and zlib's errors.
  enum { kSendNoBuffer1 = -1, kSendNoBuffer2 = -2, kSendNoBufferTalk = 4884, kSendFailed = -5, kTextTooLong = -6 };
  enum { kInitRounds = 50 };  // socket rounds before Init gives up

  // Replies and events go to msgs, the watches' frames to media (no media connection without it).
  explicit CMCInf(IVmsMsgSink* msgs = nullptr, orv::IMediaSink* media = nullptr);
  virtual ~CMCInf();
  CMCInf(const CMCInf&) = delete;
  CMCInf& operator=(const CMCInf&) = delete;

  int Init();
  int BindPort();
  int CreateThread();
  int StopThread();
  int CreateUDPMediaRecvPort();

  int AddWatch(const char* devId, int stream);
  int StopWatch(const char* devId);
  int PTZAction(const char* devId, const char* text);
  int StartTalk(const char* devId);
  int StopTalk(const char* devId);

  int GetVssSvrList(const MasterList& masters) override;
  bool SearchVssSvr(unsigned int addr, unsigned short port);

  int SendAddWatchMsg(SessionObject s);
  int SendStopWatchMsg(SessionObject s);
  int ReqPTZCtrol(SessionObject s);
  int SendPTZMsg(SessionObject s, const char* text);
  int SendReqTalkMsg(SessionObject s);
  int SendStopTalkMsg(SessionObject s);
  int SendHBMsg(TMCMessager to, const uint8_t* body, int length);
  int SendHeartBeat();

  // One datagram from `from` (address network order, port host order).
  int ParserData(const uint8_t* data, unsigned int length, uint32_t fromAddr, uint16_t fromPort);

  // The VMS client whose login and cameras the requests use; null: none. Its owner keeps it
  // alive while this client may call it.
  void SetVms(IVmsDirectory* vms) { m_vms.store(vms); }

  uint16_t ControlPort() const { return m_nControlPort; }
  // Tests: sessions and their state.
  std::vector<SessionObject> Sessions() const;
  SessionObject TalkSession() const;

 private:
  static void* MCTreadProc(void* self);
  static void* HBTreadProc(void* self);
  void ReceiveLoop();
  void HeartbeatLoop();
  int Send(const char* fn, const orv::McRequest& req, uint32_t addr, uint16_t port);
  orv::McRequest Request(uint32_t type, uint32_t p1, uint32_t p2, const SessionObject& s) const;
  orv::McUser User() const;
  // The camera's media server; false when there is no VMS interface or no such camera.
  bool CameraServer(const char* devId, SessionObject* s, int* rights);
  // A reply is taken only from a server a request went to (or that the configuration names).
  bool KnownServer(uint32_t addr, uint16_t port) const;
  void OnRspAddWatch(const orv::McReply& r, uint32_t fromAddr, uint16_t fromPort);
  void OnRspPtz(const orv::McReply& r, unsigned int code, const char* fn);
  void OnRspTalkRequest(const orv::McReply& r, uint32_t fromAddr);
  void OnRspTalkClose(const orv::McReply& r);
  void OnRspEventMsg(const orv::McReply& r);
  void OnRspAlmMsg(const orv::McReply& r);
  void Notify(unsigned int code, void* data, unsigned int length);
  bool Sleep(int ms);  // false when stopped meanwhile

  IVmsMsgSink* const m_msgs;
  orv::IMediaSink* const m_media;
  std::atomic<IVmsDirectory*> m_vms{nullptr};
  SessionObject m_talk{};
  bool m_bTalkOpen = false;
  bool m_bInit = false;
  std::atomic<bool> m_bStop{false};
  uint16_t m_nControlPort = 0;
  int m_socket = -1;
  int m_probe = -1;
  // Two watches may be opened at once: the probe socket is closed and made again under it.
  std::mutex m_probeMutex;
  uint32_t m_nReqNo = 0;
  std::list<SessionObject> m_lstSession;
  std::vector<VssSvrInfo_t> m_lstVssSvr;
  pthread_t m_recvThread{}, m_hbThread{};
  bool m_recvMade = false, m_hbMade = false;

  mutable std::mutex m_mutex;
  std::mutex m_stopMutex;
  std::condition_variable m_stopCv;
};
