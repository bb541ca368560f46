// The TCP client of the VMS: connection, framing, compressed requests with process-wide request
// numbers, reply checks, the login exchange, the heartbeat thread and logout. Three threads use
// one client: the VMS session (connect, login, requests and the only receiver), the heartbeat
// (sends) and the application thread that logs out (sends); every send takes one mutex around
// its request number and its whole message.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/VmsProto/VmsMsg.h"
#include "Funclib/Vms/VmsMsgReader.h"

class VmsClientIf {
 public:
  explicit VmsClientIf(VMS_CLIENT_TYPE clientType);
  virtual ~VmsClientIf();
  VmsClientIf(const VmsClientIf&) = delete;
  VmsClientIf& operator=(const VmsClientIf&) = delete;

  // address and port in network byte order. 0, or the errno of the step that failed.
  int OpenConnection(unsigned int address, unsigned short port);
  int CloseConnection();

  // The login exchange with up to 5 attempts; on success *record holds the user record, the
  // user id is taken from it and the heartbeat runs.
  int logIn(const char* name, const char* password, std::vector<uint8_t>* record);
  // Sends the logout (when connected), stops the client and its heartbeat. 0, or 4874.
  int logOut();

  // *request receives the message as built (for getResult).
  int sendGetDeviceCfgMsg(const char* text1, const char* text2, std::vector<uint8_t>* request);
  int sendSetDeviceCfgMsg(const char* text, std::vector<uint8_t>* request, const uint8_t* payload, size_t length);

  // One message, inflated; its size is the vector's (and its LengthNoZip).
  int recvVmsMsg(std::vector<uint8_t>* message);
  // Reads one reply to the request: its RetCode, or the error of reading or checking it.
  int getResult(const std::vector<uint8_t>& request);

  void StopHeartBeat();
  // Ends the client's waits and its heartbeat without a logout message (the owner is going).
  void Stop();

  // The connection failed (closed by the VMS, or a socket error) since it was opened: receives
  // fail at once until a new connection is opened, so a caller reading in a loop must pause.
  bool ConnectionBroken() const { return m_broken.load(); }
  // A send reconnected after the logged-in connection failed: the new connection carries no login.
  bool NeedsLogin() const { return m_needsLogin.load(); }
  std::string UserId() const;
  bool HeartbeatRunning() const { return m_hbRunning.load(); }

  // A caller-built message (head fields but magic and kind filled), sent compressed under the
  // client's mutex. A failed send is tried once more on a new connection, but only for a login
  // request: the new connection carries no login, so anything else is reported as failed.
  int sendReqMsg(const uint8_t* message, size_t length);
  // The halves of one login attempt.
  int sendLogInMsg(std::vector<uint8_t>* request, const char* name, const char* password,
                   VMS_CLIENT_TYPE clientType, uint16_t subType);
  int recvLogInMsg(const char* password, const std::vector<uint8_t>& request, std::vector<uint8_t>* record);

 private:
  template <class Make>
  int SendNew(Make make, std::vector<uint8_t>* sent);
  int sendReqMsgLocked(const uint8_t* message, size_t length);
  int sendMsg(const uint8_t* buffer, size_t length);
  int recvMsg(std::vector<uint8_t>* raw);
  int RecvSome();
  int StartHBThread();
  static void* heartBeatTask(void* self);
  void HeartBeatProc();
  void Wake();

  const VMS_CLIENT_TYPE m_clientType;
  unsigned int m_address = 0;
  unsigned short m_port = 0;
  mutable std::mutex m_idMutex;        // guards m_userId
  std::string m_userId;
  std::vector<uint8_t> m_inflateBuf;   // reused for every compressed message
  std::atomic<int> m_vmsSock{-1};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_broken{false};
  std::atomic<unsigned> m_connGen{0};  // bumped by every new connection
  std::atomic<bool> m_loggedIn{false};
  std::atomic<bool> m_needsLogin{false};  // a reconnect replaced a logged-in connection
  int m_wakeFd = -1;                   // readable once the client stops

  std::mutex m_sendMutex;              // one request number and one whole message at a time

  // Receive side (session thread only).
  CVmsMsgReader m_reader;
  unsigned m_readerGen = 0;

  // Heartbeat.
  pthread_t m_hbThread{};
  bool m_hbStarted = false;
  std::atomic<bool> m_hbRunning{false};
  std::mutex m_hbMutex;
  std::condition_variable m_hbCv;
  bool m_hbStop = false;
  int32_t m_hbLast = 0;                // SDK clock of the last heartbeat (or the login)
};

// The first IPv4 address (not 0) of a host name in network byte order, or 0.
unsigned int getIpFromName(const char* name);

namespace orv {
// The request counter shared by every client of the process (each constructor resets it).
uint32_t PeekVmsReqId();
}  // namespace orv
