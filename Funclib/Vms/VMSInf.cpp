/*
 * Runs a login session with a VMS on its own thread and turns the configuration it receives into a
 * camera tree. LoginVms stores the credentials and starts the thread; Session logs in, requests
 * the configuration and passes received messages through ParserData to ParserXml, which swaps in
 * the new tree and has its text sent to the sink. m_sessionMutex serializes starting and ending a
 * session; m_clientMutex, m_recordMutex and m_treeMutex guard the client pointer, the login data
 * and the tree against other threads. A lost connection leads to a new login, with growing pauses
 * between failed attempts.
 */
#include "Funclib/Vms/VMSInf.h"

#include <tinyxml.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/Vms/auth_client.h"
#include "Funclib/VmsProto/auth_wipe.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Vms;
}  // namespace

namespace {

// 5 << 20 is 5242880 bytes, 5 MiB of stack for the session thread.
constexpr size_t kSessionStack = 5u << 20;
constexpr int kFirstPauseMs = 100;
constexpr int kLongestPauseMs = 5000;
// Characters kept of a domain name; the buffer in ParserXml adds one byte for the NUL.
constexpr size_t kDomainNameMax = 249;

}  // namespace

CVMSInf::CVMSInf(IVmsMsgSink* sink) : m_sink(sink), m_resolve([](const char* name) { return getIpFromName(name); }) {}

// The thread uses the password and the other members, so it is joined before anything is wiped or
// destroyed.
CVMSInf::~CVMSInf() {
  Stop();
  ForgetPassword();
}

void CVMSInf::Stop() {
  std::lock_guard<std::mutex> session(m_sessionMutex);
  StopLocked();
}

void CVMSInf::StopLocked() {
  // The flag is set before the client is looked up: either the client exists and is stopped below,
  // or the thread creates it later and then sees the flag before connecting.
  m_stop.store(true);
  m_stopCv.notify_all();
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // Ends the client's waits at once; no logout message goes out.
    if (m_client) m_client->Stop();
  }
  // m_threadRunning stays true after a session has ended by itself, because the thread still has
  // to be joined. The client is deleted only after the join, since Session uses it through a plain
  // pointer.
  if (m_threadRunning) {
    pthread_join(m_thread, nullptr);
    m_threadRunning = false;
  }
  std::lock_guard<std::mutex> lock(m_clientMutex);
  delete m_client;
  m_client = nullptr;
}

// ParserXml reads m_resolve without a lock, so it has to be set while no session runs.
void CVMSInf::SetResolver(VmsResolver resolve) { m_resolve = std::move(resolve); }

void CVMSInf::ForgetPassword() { orv::Wipe(m_szPassword, sizeof m_szPassword); }

// Session reports from its own thread. LoginVms, LogOutVms and Stop join that thread, so a sink
// must not call them from this callback. The data often lies in the caller's local variables and
// is valid only during the call.
void CVMSInf::Notify(unsigned int code, char* data, unsigned int length) {
  if (m_sink) m_sink->OnVmsMsg(code, data, length);
}

bool CVMSInf::Pause(int ms) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  // wait_for returns the predicate's value, so the negation gives true when the time ran out
  // without a stop. A stop already requested returns false without waiting.
  return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

int CVMSInf::LoginVms(const char* user, const char* password, unsigned int address, unsigned short port) {
  std::lock_guard<std::mutex> session(m_sessionMutex);
  // Also true for a session that ended by itself, for instance after a refused login; logging it
  // out joins its thread and removes its client.
  if (m_threadRunning) {
    orv::LogDebug(kLogOwner, "CVMSInf::LoginVms(): a session is running, logging it out first.");
    LogOutLocked();
  }
  ForgetPassword();
  {
    std::lock_guard<std::mutex> lock(m_recordMutex);  // the media-server client reads the name
    std::memset(m_szUser, 0, sizeof m_szUser);
    // A name longer than the client's field keeps one character more, so that the client refuses
    // it (4874) instead of signing in as a shorter name.
    orv::CopyVmsText(m_szUser, sizeof m_szUser, user ? user : "");
  }
  orv::CopyVmsText(m_szPassword, sizeof m_szPassword, password ? password : "");
  m_address = address;
  m_port = port;
  // Cleared only after the old thread has been joined, which would otherwise miss its stop, and
  // before the new one starts, which would otherwise end at once.
  m_stop.store(false);
  return CreateThread();
}

int CVMSInf::CreateThread() {
  orv::LogDebug(kLogOwner, "CVMSInf::CreateThread(): begin...");
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc) {
    orv::LogWarn(kLogOwner, "CVMSInf::CreateThread(): pthread_attr_init failed, ret=%d.", rc);
    return rc;
  }
  rc = pthread_attr_setstacksize(&attr, kSessionStack);
  if (rc) {
    orv::LogWarn(kLogOwner, "CVMSInf::CreateThread(): pthread_attr_setstacksize failed, ret=%d.", rc);
    pthread_attr_destroy(&attr);
    return rc;
  }
  rc = pthread_create(&m_thread, &attr, &CVMSInf::VMSTreadProc, this);
  // The attributes are needed only while the thread is created; destroying them does not affect
  // the running thread.
  pthread_attr_destroy(&attr);
  if (rc) {
    orv::LogError(kLogOwner, "CVMSInf::CreateThread(): pthread_create VMSTreadProc failed, ret=%d.", rc);
    return rc;
  }
  // Set only on success, so that a later logout or stop never joins a thread that was not created.
  m_threadRunning = true;
  orv::LogDebug(kLogOwner, "CVMSInf::CreateThread(): pthread_create  VMSTreadProc success.");
  return 0;
}

void* CVMSInf::VMSTreadProc(void* self) {
  static_cast<CVMSInf*>(self)->Session();
  return nullptr;
}

void CVMSInf::Session() {
  orv::LogDebug(kLogOwner, "VMSInf thread start...");
  VmsClientIf* client;
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    // The client is created here, on the session thread, so until then ReqDevList finds none and
    // returns VMS_ERR_NO_CONNECTION.
    if (!m_client) m_client = new VmsClientIf(1);
    client = m_client;
  }
  if (m_stop.load() || client->OpenConnection(m_address, m_port) != 0) {
    ForgetPassword();
    return;
  }
  std::vector<uint8_t> record;
  int32_t rc = client->logIn(m_szUser, m_szPassword, &record);
  if (rc != 0) {
    ForgetPassword();
    orv::LogWarn(kLogOwner, "VMSTreadProc(): login failed, ret=%d.!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", rc);
    // A login that failed because the session is being stopped is not reported. The sink gets a
    // pointer to the local result code, with a length of 0.
    if (!m_stop.load()) Notify(KDX_MSG_NOTIFY_LOGIN_FAILED, reinterpret_cast<char*>(&rc), 0);
    return;
  }
  orv::LogInfo(kLogOwner, "VMSTreadProc(): login ok!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  KDX_LOGIN_RIGHTS rights;
  TakeUserRecord(&record, &rights);
  Notify(KDX_MSG_NOTIFY_LOGIN_OK, reinterpret_cast<char*>(&rights), sizeof rights);

  std::vector<uint8_t> request;
  // Only sends the request; the answer arrives as a message in the loop below and reaches
  // ParserXml through ParserData.
  client->sendGetDeviceCfgMsg(m_szUser, nullptr, &request);

  int pause = 0;  // after a broken connection, the pause before the next attempt grows
  auto waitMore = [&] {
    // Successive failures wait 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms each time,
    // because 6400 is capped. A received message or a new login sets pause to 0, so the series
    // starts again at 100.
    pause = pause ? std::min(pause * 2, kLongestPauseMs) : kFirstPauseMs;
    return Pause(pause);
  };
  while (!m_stop.load()) {
    if (client->NeedsLogin()) {
      // A send (the heartbeat's, or a request) found the connection gone and made a new one, on
      // which nothing is answered before a login.
      LoginAgain again = LogInAgain(client);
      // A refusal ends the session, while a failed connection is tried again after a pause. The
      // first attempt in this branch is made without waiting.
      if (again == kLoginRefused) break;
      if (again == kLoggedInAgain) pause = 0;
      else if (!waitMore()) break;
      continue;
    }
    std::vector<uint8_t> msg;
    int ret = client->recvVmsMsg(&msg);
    if (ret == 0) {
      pause = 0;
      ParserData(msg.data(), msg.size());
      continue;
    }
    // A stop also makes the receive fail, so it is checked before the failure is logged or a new
    // connection is tried.
    if (m_stop.load()) break;
    orv::LogWarn(kLogOwner, "VMSTreadProc(): recvVmsMsg failed, ret=%d.", ret);
    if (client->ConnectionBroken()) {
      // Nothing more can come on this connection: a pause (not a loop failing at once), then a
      // new connection and login.
      if (!waitMore()) break;
      LoginAgain again = LogInAgain(client);
      if (again == kLoginRefused) break;
      if (again == kLoggedInAgain) pause = 0;
    } else {
      // The connection still stands, so the next receive follows almost at once; the short sleep
      // keeps repeated failures from spinning.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  ForgetPassword();
}

void CVMSInf::TakeUserRecord(std::vector<uint8_t>* record, KDX_LOGIN_RIGHTS* rights) {
  {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    // Copies no more than the 612 bytes the member holds, whatever the length of the record.
    // Record and rights change under one lock, so that readers do not see them half written.
    std::memcpy(m_userRecord.data(), record->data(), std::min(m_userRecord.size(), record->size()));
    m_rights = orv::RightsFromUserRecord(m_userRecord.data());
    *rights = m_rights;
  }
  // The caller's full copy is wiped once the fixed part has been kept.
  orv::Wipe(record->data(), record->size());
}

// Tells a server that refuses the login, which ends the session, from a connection that failed,
// which Session tries again. A stop counts as no connection, and the loop in Session then ends on
// m_stop.
CVMSInf::LoginAgain CVMSInf::LogInAgain(VmsClientIf* client) {
  orv::LogWarn(kLogOwner, "VMSTreadProc(): the connection to the VMS was lost, connecting and logging in again.");
  if (m_stop.load()) return kNoConnection;
  int rc = client->OpenConnection(m_address, m_port);
  if (rc != 0) {
    orv::LogWarn(kLogOwner, "VMSTreadProc(): connect again failed, ret=%d.", rc);
    return kNoConnection;
  }
  std::vector<uint8_t> record;
  int32_t login = client->logIn(m_szUser, m_szPassword, &record);
  // Checked before the result, so that a login cut short by a stop is not reported to the
  // application as refused.
  if (m_stop.load()) return kNoConnection;
  if (login != 0) {
    // An error on a connection that is gone says nothing about the credentials, so it is not taken
    // as a refusal.
    if (client->ConnectionBroken() || client->NeedsLogin()) return kNoConnection;
    // The VMS answered and does not take the login any more: the session ends, and the
    // application hears of it as of a first login that failed.
    orv::LogWarn(kLogOwner, "VMSTreadProc(): login failed, ret=%d.!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", login);
    Notify(KDX_MSG_NOTIFY_LOGIN_FAILED, reinterpret_cast<char*>(&login), 0);
    return kLoginRefused;
  }
  orv::LogInfo(kLogOwner, "VMSTreadProc(): login ok!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
  KDX_LOGIN_RIGHTS rights;
  TakeUserRecord(&record, &rights);
  std::vector<uint8_t> request;
  client->sendGetDeviceCfgMsg(m_szUser, nullptr, &request);
  return kLoggedInAgain;
}

int CVMSInf::LogOutVms() {
  std::lock_guard<std::mutex> session(m_sessionMutex);
  return LogOutLocked();
}

int CVMSInf::LogOutLocked() {
  // Set before the logout message goes out, so that the session thread takes the end of the
  // connection as a stop and does not log in again.
  m_stop.store(true);
  m_stopCv.notify_all();
  int rc = 0;
  VmsClientIf* client;
  {
    std::lock_guard<std::mutex> lock(m_clientMutex);
    client = m_client;
  }
  // Called without m_clientMutex, so the lock is not held while the client talks to the server.
  // The pointer stays valid because the client is deleted only under m_sessionMutex, which the
  // caller holds.
  if (client) rc = client->logOut();
  if (m_threadRunning) {
    pthread_join(m_thread, nullptr);
    m_threadRunning = false;
  }
  std::lock_guard<std::mutex> lock(m_clientMutex);
  delete m_client;
  m_client = nullptr;
  return rc;
}

int CVMSInf::ReqDevList(const char* user) {
  // Held during the send, so that a logout or stop cannot delete the client meanwhile. The result
  // covers the request only; the configuration itself arrives on the session thread.
  std::lock_guard<std::mutex> lock(m_clientMutex);
  if (!m_client) return VMS_ERR_NO_CONNECTION;
  std::vector<uint8_t> request;
  return m_client->sendGetDeviceCfgMsg(user, nullptr, &request);
}

// Returns -1 for a bad head, -2 for a message shorter than it claims, else 0, also for types it
// ignores and for a configuration that ParserXml rejects.
int CVMSInf::ParserData(const uint8_t* message, size_t length) {
  orv::LogDebug(kLogOwner, "CVMSInf::ParserData(): Begin... ... ");
  if (!message || length < kMsgHeadSize) {
    orv::LogWarn(kLogOwner, "CVMSInf::ParserData(): check head magic or version error.");
    return -1;
  }
  MSMsgHead_t h = orv::GetMsgHead(message);
  if (h.magic != MSMSGMAGIC || !orv::IsVmsHeadKind(h)) {
    orv::LogWarn(kLogOwner, "CVMSInf::ParserData(): check head magic or version error.");
    return -1;
  }
  // A head that claims 500 bytes in a buffer of 400 is rejected here with -2.
  if (h.LengthNoZip > length) {
    orv::LogWarn(kLogOwner, "CVMSInf::ParserData(): check data length error.nBufLen=%d,pMsg->head.LengthNoZip=%d.",
                 static_cast<int>(length), static_cast<int>(h.LengthNoZip));
    return -2;
  }
  switch (h.MsgType) {
    case AUTH_GET_DEVICE_CFG_RSP: {
      // Without this check, the subtraction of kAuthRspSize below could wrap around to a huge
      // length.
      if (length < orv::kAuthRspSize) {
        orv::LogWarn(kLogOwner, "CVMSInf::ParserData(): check data length error.nBufLen=%d,pMsg->head.LengthNoZip=%d.",
                     static_cast<int>(length), static_cast<int>(h.LengthNoZip));
        return -2;
      }
      orv::LogDebug(kLogOwner, "CVMSInf::ParserData(): MsgType=AUTH_GET_DEVICE_CFG_RSP, XmlLength=%d.",
                   static_cast<int>(orv::GetLe32(message + orv::kRspDataLenAt)));
      const char* text = reinterpret_cast<const char*>(message + orv::kAuthRspSize);
      // The text ends at its first NUL or at the end of the message, whichever comes first; the
      // length field in the message is only logged.
      ParserXml(text, ::strnlen(text, length - orv::kAuthRspSize));
      break;
    }
    case MSG_NOTIFY_IPC_STATUS:
      orv::LogDebug(kLogOwner, "CVMSInf::ParserData(): MsgType=MSG_NOTIFY_IPC_STATUS. ");
      break;
    case VS_NOTIFY_CONFIG_CHANGED:
      orv::LogDebug(kLogOwner, "CVMSInf::ParserData(): MsgType=VS_NOTIFY_CONFIG_CHANGED. ");
      // Only tells the application; the changed configuration is not requested here, which is what
      // ReqDevList is for.
      Notify(KDX_MSG_NOTIFY_CONFIG_CHANGED, nullptr, 0);
      break;
    case VS_NOTIFY_ALLDEV_STATUS:
      orv::LogDebug(kLogOwner, "CVMSInf::ParserData(): MsgType=VS_NOTIFY_ALLDEV_STATUS. ");
      break;
    default:
      break;
  }
  return 0;
}

int CVMSInf::ParserXml(const char* text, size_t length) {
  TiXmlDocument doc;
  // The parser needs a NUL-terminated string, which the message does not guarantee; a null text
  // becomes an empty one.
  std::string copy(text ? text : "", text ? length : 0);
  if (!LoadFromString(doc, copy.c_str())) {
    orv::LogWarn(kLogOwner, "CVMSInf::ParserXml(): oDoc.Parse failed. ");
    // The tree in use stays as it was when the new text cannot be parsed.
    return -1;
  }
  bool www;
  {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    www = m_userRecord[orv::kRecWwwAt] == 1;
  }
  MasterList all;
  for (const TiXmlElement* domain = doc.FirstChildElement(); domain; domain = domain->NextSiblingElement()) {
    char name[kDomainNameMax + 1];
    orv::CopyVmsText(name, sizeof name, domain->Attribute("DomainName"));
    // Each domain is built from its own tables, and every domain's masters stay in the list.
    m_tables.Clear();
    m_tables.ReadDomain(domain);
    MasterList masters = m_tables.BuildDeviceList(name, www, m_resolve, &m_domainCache,
                                                  [](const std::string& line) {
                                                    // The level depends on the wording of the line: if
                                                    // the text from BuildDeviceList changes, unresolved
                                                    // domains are logged as debug only.
                                                    bool unresolved = line.find("does not resolve") != std::string::npos;
                                                    orv::LogText(unresolved ? orv::Level::Warning : orv::Level::Debug,
                                                                 kLogOwner, line);
                                                  });
    all.insert(all.end(), masters.begin(), masters.end());
  }
  // Taken before the swap, after which all holds the previous tree.
  size_t count = all.size();
  {
    // The old masters go when the last holder lets them go (see GetCameraDevice).
    std::lock_guard<std::mutex> lock(m_treeMutex);
    m_masters.swap(all);
  }
  // Releases the old masters outside m_treeMutex, so that lookups do not wait while they are
  // destroyed.
  all.clear();
  // The media-server client learns its servers from each new tree.
  if (IVmsServerListSink* mc = m_mc.load()) mc->GetVssSvrList(Masters());
  int rc = OutputDeviceList();
  orv::LogDebug(kLogOwner, "CVMSInf::ParserXml(): output device list success. device list size = %ld.", static_cast<long>(count));
  return rc;
}

int CVMSInf::OutputDeviceList() {
  std::string text;
  bool cut = false;
  {
    std::lock_guard<std::mutex> lock(m_treeMutex);
    // The limit passed is 1048575, one less than kDeviceListLimit.
    if (!m_masters.empty()) text = orv::MakeDeviceListText(m_masters, kDeviceListLimit - 1, &cut);
  }
  if (text.empty()) {
    // An empty tree is still reported, with null data and length 0, so that the application learns
    // that there are no devices.
    orv::LogWarn(kLogOwner, "CVMSInf::OutputDeviceList(): Device list is null.");
    Notify(KDX_MSG_NOTIFY_DEVICE_LIST, nullptr, 0);
    return -1;
  }
  if (cut) orv::LogDebug(kLogOwner, "CVMSInf::OutputDeviceList(): the list is longer than %d bytes, later devices left out.", kDeviceListLimit);
  // The callback runs without the tree's lock, so it may look cameras up.
  Notify(KDX_MSG_NOTIFY_DEVICE_LIST, &text[0], static_cast<unsigned int>(text.size()));
  return 0;
}

std::shared_ptr<CCameraDevice> CVMSInf::GetCameraDevice(const char* devId) {
  std::lock_guard<std::mutex> lock(m_treeMutex);
  orv::LogDebug(kLogOwner, "CVMSInf::GetCameraDevice(): pDevId = %s, device list size = %ld.", devId ? devId : "(null)",
               static_cast<long>(m_masters.size()));
  if (!devId) return nullptr;
  // The first match in tree order wins if an id occurs twice. The returned pointer shares
  // ownership with the master while pointing at the camera.
  for (const auto& md : m_masters)
    for (const auto& cam : md->m_cameras)
      if (!std::strcmp(cam->m_szDevId, devId)) return std::shared_ptr<CCameraDevice>(md, cam.get());
  return nullptr;
}

MasterList CVMSInf::Masters() const {
  std::lock_guard<std::mutex> lock(m_treeMutex);
  return m_masters;
}

std::array<uint8_t, 612> CVMSInf::UserRecord() const {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_userRecord;
}

std::string CVMSInf::UserName() const {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  // The length is bounded by the field, so the read stays inside it even without a NUL.
  return std::string(m_szUser, strnlen(m_szUser, sizeof m_szUser));
}

KDX_LOGIN_RIGHTS CVMSInf::Rights() const {
  std::lock_guard<std::mutex> lock(m_recordMutex);
  return m_rights;
}
