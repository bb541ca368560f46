// The VMS interface of the SDK: one session at a time on a thread of its own (connect, log in,
// report the rights, ask for the device configuration, then receive and dispatch until stopped),
// the device tables and tree built from each configuration, the DeviceList given to the
// application, and the camera lookups of the media-server client.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/FuncDefine.h"
#include "Funclib/VmsProto/VmsDevTables.h"
#include "Funclib/VmsProto/VmsSinks.h"

class VmsClientIf;

class CVMSInf : public IVmsDirectory {
 public:
  enum { kDeviceListLimit = 1048576 };

  // Messages go to sink (none without one).
  explicit CVMSInf(IVmsMsgSink* sink = nullptr);
  virtual ~CVMSInf();
  CVMSInf(const CVMSInf&) = delete;
  CVMSInf& operator=(const CVMSInf&) = delete;

  // Starts a session; address and port in network byte order. 0, or the error of starting the
  // thread. A session still running is logged out first. LoginVms, LogOutVms and Stop run one
  // at a time, whatever threads call them.
  int LoginVms(const char* user, const char* password, unsigned int address, unsigned short port);
  int CreateThread();
  // Logs the session out and waits for its thread. The result of the client's logout (0 without
  // a client).
  int LogOutVms();
  // Ends the session without a logout message and waits for its thread.
  void Stop();
  // Asks again for the device configuration of the running session.
  int ReqDevList(const char* user);

  int ParserData(const uint8_t* message, size_t length);
  int ParserXml(const char* text, size_t length);
  int OutputDeviceList();

  // The camera with this device id, or none. The camera keeps its master (and the master's other
  // cameras) alive while it is held, whatever configuration comes later.
  std::shared_ptr<CCameraDevice> GetCameraDevice(const char* devId) override;
  // The masters of the current tree (the same objects), for the media-server client.
  MasterList Masters() const;
  // The fixed part of the user record of the last successful login, and its rights.
  std::array<uint8_t, 612> UserRecord() const override;
  KDX_LOGIN_RIGHTS Rights() const;
  // The user name of the login, as the media-server requests carry it.
  std::string UserName() const override;
  // The media-server client that learns its servers from each new tree; null: none. Its owner
  // keeps it alive while this client may call it.
  void SetMediaServers(IVmsServerListSink* mc) { m_mc.store(mc); }
  // Tests: the resolver of WWW domain names (the system's by default).
  void SetResolver(VmsResolver resolve);

 private:
  static void* VMSTreadProc(void* self);
  void Session();
  void Notify(unsigned int code, char* data, unsigned int length);
  bool Pause(int ms);  // false when stopped meanwhile
  void ForgetPassword();
  // After the connection was lost: a new connection and a new login, then the device
  // configuration asked again (its answer, or a change notice, may have been lost with the old).
  enum LoginAgain { kLoggedInAgain, kNoConnection, kLoginRefused };
  LoginAgain LogInAgain(VmsClientIf* client);
  // Under m_sessionMutex.
  int LogOutLocked();
  void StopLocked();
  // Keeps the record and rights of a login.
  void TakeUserRecord(std::vector<uint8_t>* record, KDX_LOGIN_RIGHTS* rights);

  IVmsMsgSink* const m_sink;
  std::atomic<IVmsServerListSink*> m_mc{nullptr};
  std::atomic<bool> m_stop{false};
  std::mutex m_stopMutex;
  std::condition_variable m_stopCv;

  // Held by LoginVms, LogOutVms and Stop: a second caller never joins or deletes what the first
  // is still using.
  std::mutex m_sessionMutex;
  std::mutex m_clientMutex;  // guards m_client's creation and deletion against LogOutVms
  VmsClientIf* m_client = nullptr;
  pthread_t m_thread{};
  bool m_threadRunning = false;  // under m_sessionMutex

  char m_szUser[34] = {0};      // 32 characters, or 33 for a name the client must refuse
  char m_szPassword[65] = {0};  // kept for a new login after a lost connection; cleared when the session ends
  unsigned int m_address = 0;
  unsigned short m_port = 0;

  mutable std::mutex m_recordMutex;
  std::array<uint8_t, 612> m_userRecord{};
  KDX_LOGIN_RIGHTS m_rights{};

  CVmsDevTables m_tables;              // session thread only
  std::vector<DomainInfo_t> m_domainCache;
  VmsResolver m_resolve;

  mutable std::mutex m_treeMutex;
  MasterList m_masters;
};

