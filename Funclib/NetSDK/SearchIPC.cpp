/*
 * Finds devices on the local network by broadcasting an XML search message over UDP, and keeps one
 * record for each serial number that answers. A search thread opens the socket, queues a search at
 * a set interval and polls for replies and for room to send. Operations called from other threads
 * put their messages into a send queue and wake that thread through an eventfd. A reply passes a
 * header check, is parsed into a record, updates the list and is reported to the callback. List,
 * socket, queue and thread count have separate mutexes, and run and socket numbers let late work
 * notice that its run or socket is gone.
 */
#include "Funclib/NetSDK/SearchIPC.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include <tinyxml.h>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/NetSDK/NetSDKErrors.h"
#include "Funclib/NetSDK/VendorId.h"
#include "Funclib/NetSDK/SDKSocket.h"
#include "Funclib/SdkThread/SDKThread.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::NetSdk;
}  // namespace

namespace {

// Goes into outgoing messages and is compared with the type of incoming ones, so a change affects
// both directions.
const char kSearchType[] = "SYSTEM_SEARCHIPC_MESSAGE";

// The search object whose thread this is, if any.
thread_local const CSearchIPC* t_searchOwner = nullptr;

// The run number travels with the object pointer because m_runGen may already have moved on when
// the new thread first executes.
struct ThreadStart {
  CSearchIPC* self;
  uint64_t run;
};

// Received texts are logged with their Password values masked: search replies carry the
// devices' accounts.
std::string Masked(const char* text) { return orv::MaskSecrets(text ? text : ""); }

// Copies an attribute value, cut to the field.
void CopyField(char* dst, size_t size, const char* value) {
  // snprintf cuts and terminates in one step: an 8-byte field given "12345678" holds "1234567". A
  // null value gives an empty text.
  std::snprintf(dst, size, "%s", value ? value : "");
}

// A missing attribute leaves the field as it was, so callers clear the record first if they want
// empty defaults.
void CopyAttr(TiXmlElement* e, const char* name, char* dst, size_t size) {
  const char* v = e->Attribute(name);
  if (v) CopyField(dst, size, v);
}

// A missing attribute keeps the old number, while one that is present but does not start with a
// number stores 0.
void NumAttr(TiXmlElement* e, const char* name, int32_t* dst) {
  const char* v = e->Attribute(name);
  if (v) *dst = CSearchIPC::Str2Num(v);
}

// The returned element belongs to doc. Readers therefore keep the document in a local variable for
// as long as they use elements found in it.
TiXmlElement* Body(TiXmlDocument& doc) {
  TiXmlElement* root = doc.FirstChildElement();
  return root ? SelectElement(root, "MESSAGE_BODY") : nullptr;
}

// The named direct child of the message body: 0, -1 not XML, -2 no MESSAGE_BODY under the first
// element, -3 no such child.
int BodyChild(TiXmlDocument& doc, const char* text, const char* name, TiXmlElement** out) {
  *out = nullptr;
  if (!text || !LoadFromString(doc, text)) return -1;
  // Reached only with a parsed document. The codes matter to Network_getLANCfgByXml, which takes
  // -3 to mean that a first element exists and can be searched itself.
  TiXmlElement* body = Body(doc);
  if (!body) return -2;
  *out = SelectElement(body, name);
  return *out ? 0 : -3;
}

// A text field of a record, read within its size: a caller's record may lack the NUL.
std::string Field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }
// The argument must be the array member itself. With a pointer, sizeof would give the pointer's
// size and the text would be cut to that length.
#define FIELD(f) Field(f, sizeof(f))
// The same, escaped for an attribute value.
#define EF(f) XmlEscape(FIELD(f).c_str())

}  // namespace

// Messages go to the limited broadcast address, so no device address has to be known beforehand.
// Address and port are stored in network order, as sendto expects them.
CSearchIPC::CSearchIPC() {
  m_dest.sin_family = AF_INET;
  m_dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  m_dest.sin_port = htons(kSearchPort);
}

// Threads are stopped before anything they use is released. The wake descriptor goes last, because
// both EndRun and a polling thread work with it. Messages still queued own their buffers and are
// freed here.
CSearchIPC::~CSearchIPC() {
  {
    std::lock_guard<std::mutex> start(m_startMutex);
    StopThreadAndWait();
  }
  {
    std::lock_guard<std::mutex> lock(m_sockMutex);
    CloseSocktFd();
  }
  CSDKLock lock(m_sendMutex);
  for (NetSDKSendData_t& d : m_sendList) delete[] d.data;
  m_sendList.clear();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

// --- operations -----------------------------------------------------------------------------

int CSearchIPC::SetSearchStatusCallBack(SearchStatusCallBack_t cb, void* user) {
  // Function and user pointer change together under the mutex, so a report never pairs a new
  // function with an old pointer. A report that has already copied the old pair may still be
  // running when this returns.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fCallback = cb;
  m_pUser = user;
  return 0;
}

// Flag and run number change before the socket is closed. Connect tests Running under m_sockMutex,
// so a thread about to open a socket either gives up or has that socket closed here; in the other
// order a new socket could appear after the close. Wake comes last, since closing a descriptor
// does not reliably end another thread's poll on it.
void CSearchIPC::EndRun() {
  m_bRun = false;
  ++m_runGen;
  {
    std::lock_guard<std::mutex> lock(m_sockMutex);
    CloseSocktFd();
  }
  Wake();
}

void CSearchIPC::StopThreadAndWait() {
  EndRun();
  // Called from the search callback, the caller is a search thread itself: it ends when the
  // callback returns, so only the others are waited for.
  const int self = t_searchOwner == this ? 1 : 0;
  // Normally the count must reach 0. From inside the callback, with two threads alive, the wait
  // ends when it falls to 1, the caller's own; waiting for 0 there would never end.
  std::unique_lock<std::mutex> lock(m_threadMutex);
  m_threadEnded.wait(lock, [this, self] { return m_threads <= self; });
}

int CSearchIPC::StartSearch() {
  std::lock_guard<std::mutex> start(m_startMutex);
  // One search thread at a time: a search that runs (or is ending) is stopped first, so the new
  // one starts from an empty list.
  StopThreadAndWait();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < kMaxIPC; ++i) m_ipc_list[i].reset();
    m_ipc_count = 0;
    std::memset(m_netParams, 0, sizeof m_netParams);
  }
  // Made once and kept for later searches. Should it fail, the thread polls the socket alone and
  // notices a stop when its one-second time-out ends.
  if (m_wakeFd < 0) m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // A fresh number sets this run apart from earlier ones. If the count was 4, EndRun made it 5 and
  // this makes it 6, so a thread still carrying 4 does not come back to life when m_bRun turns
  // true.
  const uint64_t run = ++m_runGen;
  m_bRun = true;
  {
    // Counted before the thread exists. If the thread counted itself, a stop arriving between
    // spawn and first instruction would find nothing to wait for.
    std::lock_guard<std::mutex> lock(m_threadMutex);
    ++m_threads;
  }
  // Ownership passes to ThreadFunc when the spawn succeeds; only on failure is the block freed
  // here, together with undoing the flag and the count.
  ThreadStart* first = new ThreadStart{this, run};
  if (SDK_ThreadSpawn(&CSearchIPC::ThreadFunc, kThreadStack, first) != 0) {
    delete first;
    m_bRun = false;
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      --m_threads;
    }
    orv::LogWarn(kLogOwner, "[CSearchIPC] task spawn SearchIPC failed ");
    return -97;
  }
  return 0;
}

// Returns without waiting, so the thread may still be finishing a callback afterwards. StartSearch
// and the destructor are the ones that wait.
int CSearchIPC::StopSearch() {
  EndRun();
  return 0;
}

int CSearchIPC::GetIPCCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ipc_count;
}

int CSearchIPC::GetIPCInfo(long index, NetSDK_IPC_ENTRY* entry) {
  // The mutex is held across the copy, so the caller gets a whole record even while a reply is
  // updating the same entry.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (index < 0 || index >= m_ipc_count) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] get IPC info failed, input index=%ld \n", index);
    return NETSDK_ERR_PARAM;
  }
  if (!entry) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] get IPC info failed, input ipc_entry is null ");
    return NETSDK_ERR_PARAM;
  }
  if (!m_ipc_list[index]) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] get IPC info failed, m_ipc_list[%ld] is null \n", index);
    return NETSDK_ERR_PARAM;
  }
  std::memcpy(entry, m_ipc_list[index].get(), sizeof *entry);
  return 0;
}

// Keeps m_assigned, a table of network-order addresses in which 0 marks a free slot. The old
// address is released first, so its slot can serve the new one even when the table was full. A
// null or unparsable address skips its half of the work, and with no free slot the new address is
// not recorded. The callers hold m_mutex.
void CSearchIPC::ReplaceAssigned(const char* oldIp, const char* newIp) {
  uint32_t oldAddr = 0, newAddr = 0;
  in_addr a;
  if (oldIp && inet_aton(oldIp, &a)) oldAddr = a.s_addr;
  if (newIp && inet_aton(newIp, &a)) newAddr = a.s_addr;
  if (oldAddr) {
    for (uint32_t& slot : m_assigned)
      if (slot == oldAddr) {
        slot = 0;
        break;
      }
  }
  if (newAddr) {
    for (uint32_t& slot : m_assigned)
      if (slot == 0) {
        slot = newAddr;
        break;
      }
  }
}

int CSearchIPC::ModifyIPC(long index, NetSDK_IPC_ENTRY* entry) {
  std::string body;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_ipc_count) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] modify IPC failed, input index=%ld \n", index);
      return NETSDK_ERR_PARAM;
    }
    if (!m_ipc_list[index]) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] modify IPC failed, m_ipc_list[%ld] is null \n", index);
      return NETSDK_ERR_PARAM;
    }
    if (!entry) return NETSDK_ERR_PARAM;
    NetSDK_IPC_ENTRY* stored = m_ipc_list[index].get();
    // Taken before the record is overwritten, because ReplaceAssigned needs the address that is
    // about to vanish.
    const std::string oldIp = FIELD(stored->LANConfig.IPAddress);
    std::memmove(stored, entry, sizeof *stored);
    ReplaceAssigned(oldIp.c_str(), FIELD(stored->LANConfig.IPAddress).c_str());
    // The XML is built from the stored record while the mutex is held, so body stays consistent
    // after the lock is released for sending.
    body = MakeNetworkLANCfgXml(*stored) + MakeMediaStreamCfgXml(*stored);
  }
  if (body.empty()) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] modify IPC failed, make xml failed ");
    return -100;
  }
  // This only queues the message: 0 means accepted for sending, not that the device has applied
  // it. Without a running search the message waits in the queue.
  SendMsgToIPC(2, body.c_str());
  return 0;
}

// Works as ModifyIPC does, but sends code 5 and the LAN settings alone, without the stream
// settings.
int CSearchIPC::RestoreIPC(long index, NetSDK_IPC_ENTRY* entry) {
  std::string body;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_ipc_count || !m_ipc_list[index]) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] restore IPC failed. index[%ld] > m_ipc_count[%d] \n", index, m_ipc_count);
      return NETSDK_ERR_PARAM;
    }
    if (!entry) return NETSDK_ERR_PARAM;
    NetSDK_IPC_ENTRY* stored = m_ipc_list[index].get();
    const std::string oldIp = FIELD(stored->LANConfig.IPAddress);
    std::memmove(stored, entry, sizeof *stored);
    ReplaceAssigned(oldIp.c_str(), FIELD(stored->LANConfig.IPAddress).c_str());
    body = MakeNetworkLANCfgXml(*stored);
  }
  SendMsgToIPC(5, body.c_str());
  return 0;
}

int CSearchIPC::ModifyIPCXML(long index, const char* xml) {
  std::string body;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_ipc_count) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] modify IPC xml failed. index=%ld \n", index);
      return NETSDK_ERR_PARAM;
    }
    if (!m_ipc_list[index]) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] modify IPC xml failed. m_ipc_list[%ld] is null \n", index);
      return NETSDK_ERR_PARAM;
    }
    if (!xml) return 0;
    // The changes go into a copy and the list entry stays as it is. The list takes up new values
    // when the device reports them in a later search reply.
    NetSDK_IPC_ENTRY copy;
    std::memcpy(&copy, m_ipc_list[index].get(), sizeof copy);
    int lan = Network_getLANCfgByXml(&copy.LANConfig, xml);
    int stream = GetMediaStreamCfgByXml(&copy.StreamAccessConfig, xml);
    // One usable section is enough: a LAN result of 0 with a stream result of -3 goes on, and only
    // two failures refuse the text.
    if (lan != 0 && stream != 0) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] modify IPC xml failed. bad xml : %s \n", Masked(xml).c_str());
      return -95;
    }
    ReplaceAssigned(FIELD(m_ipc_list[index]->LANConfig.IPAddress).c_str(), FIELD(copy.LANConfig.IPAddress).c_str());
    body = MakeNetworkLANCfgXml(copy) + MakeMediaStreamCfgXml(copy);
  }
  if (body.empty()) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] modify IPC xml failed. make cfg xml failed ");
    return -100;
  }
  SendMsgToIPC(2, body.c_str());
  return 0;
}

int CSearchIPC::GetIPCInfoXML(long index, char* buf, int size) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_ipc_count) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] get IPC info xml failed, input index=%ld \n", index);
      return NETSDK_ERR_PARAM;
    }
    if (!m_ipc_list[index]) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] get IPC info xml failed, m_ipc_list[%ld] is null \n", index);
      return NETSDK_ERR_PARAM;
    }
    const NetSDK_IPC_ENTRY& e = *m_ipc_list[index];
    text = "<IPC_INFO>\n" + MakeNetworkLANCfgXml(e) + "\n" + MakeMediaStreamCfgXml(e) + "\n" +
           MakeUserCfgXml(e) + "</IPC_INFO>";
  }
  int len = static_cast<int>(text.size());
  // A null buffer asks for the size needed. For a text of 500 characters this returns 501; a call
  // with size 501 then succeeds and returns 500, while size 500 gives -100 and writes nothing.
  if (!buf) return len + 1;
  if (len >= size) return -100;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return len;
}

// --- the search thread ----------------------------------------------------------------------

void* CSearchIPC::ThreadFunc(void* arg) {
  ThreadStart start = *static_cast<ThreadStart*>(arg);
  delete static_cast<ThreadStart*>(arg);
  CSearchIPC* self = start.self;
  t_searchOwner = self;
  self->ThreadProc(start.run);
  t_searchOwner = nullptr;
  // Count and signal change under the mutex, so a waiting destructor cannot go on and destroy the
  // condition variable before notify_all has returned. Nothing of the object may be used after
  // this block.
  std::lock_guard<std::mutex> lock(self->m_threadMutex);
  --self->m_threads;
  self->m_threadEnded.notify_all();
  return nullptr;
}

// Each write adds 1 to the eventfd counter and a single read clears it, so several wakes before
// the thread looks cost it one pass.
void CSearchIPC::Wake() {
  int fd = m_wakeFd;
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

// A pause that a stop or a newly queued message can cut short. Without a wake descriptor it is a
// plain sleep.
void CSearchIPC::WaitWake(int ms) {
  const int fd = m_wakeFd;
  pollfd p{fd, POLLIN, 0};
  if (fd >= 0 && poll(&p, 1, ms) > 0) {
    uint64_t v;
    ssize_t n = read(fd, &v, sizeof v);
    (void)n;
  } else if (fd < 0) {
    SDK_Sleep(static_cast<unsigned>(ms));
  }
}

// Each pass checks the run, makes sure of a socket, queues a search when due, then waits for
// events. Any socket failure just closes the socket, and the next pass finds none and opens a new
// one.
void CSearchIPC::ThreadProc(uint64_t run) {
  int32_t lastSearch = 0;
  bool searched = false;
  while (Running(run)) {
    int fd;
    uint64_t gen;
    {
      // Descriptor and generation are read together. The system may give a reopened socket the
      // same number, so later steps compare the generation to tell whether it is still the same
      // socket.
      std::lock_guard<std::mutex> lock(m_sockMutex);
      fd = m_socket;
      gen = m_sockGen;
    }
    if (fd < 0) {
      if (Connect(run) != 0) {
        orv::LogWarn(kLogOwner, "[CSearchIPC] Connect failed ");
        WaitWake(1000);
      }
      continue;
    }
    int32_t now = nowtotimestamp();
    // The last test covers a clock set back. If it goes from 1000 to 400, the difference is -600
    // and searches would otherwise stop until the clock had caught up.
    if (!searched || now - lastSearch >= kSearchIntervalSec || now < lastSearch) {
      SendMsgToIPC(1, nullptr);
      lastSearch = now;
      searched = true;
    }
    bool queued;
    {
      CSDKLock lock(m_sendMutex);
      queued = !m_sendList.empty();
    }
    // Readability, and writability only while something waits to go out: a datagram socket is
    // nearly always writable, so asking for it on every pass would spin.
    const int wakeFd = m_wakeFd;
    pollfd p[2] = {{fd, static_cast<short>(POLLIN | (queued ? POLLOUT : 0)), 0}, {wakeFd, POLLIN, 0}};
    int rc;
    do {
      rc = poll(p, wakeFd >= 0 ? 2 : 1, 1000);
    } while (rc < 0 && errno == EINTR && Running(run));
    // The wait may have ended because of a stop, so the run is checked again before the socket or
    // the result is used.
    if (!Running(run)) break;
    if (rc < 0) {
      std::lock_guard<std::mutex> lock(m_sockMutex);
      if (m_sockGen == gen) CloseSocktFd();
      continue;
    }
    // The counter must be read, or it would stay readable and make every later poll return at
    // once. If nothing else was ready the pass ends here, and the next one sees the queued message
    // and asks for POLLOUT.
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
      uint64_t v;
      ssize_t n = read(wakeFd, &v, sizeof v);
      (void)n;
    }
    if (rc == 0) continue;
    if (p[0].revents & (POLLERR | POLLNVAL)) {
      std::lock_guard<std::mutex> lock(m_sockMutex);
      if (m_sockGen == gen) CloseSocktFd();
      continue;
    }
    // Replies go before sending: one datagram is read in each pass, and the queue waits until none
    // is pending.
    if (p[0].revents & POLLIN) {
      ReceiveData(gen);
    } else if (p[0].revents & POLLOUT) {
      if (SendQueue(run, gen) > 0) break;
    }
  }
  // The socket goes with the last run; a search started meanwhile (from the callback) keeps it.
  std::lock_guard<std::mutex> lock(m_sockMutex);
  if (!m_bRun) CloseSocktFd();
}

// Opens and binds the UDP socket; no peer is contacted. m_socket is set only after every required
// step has succeeded, so each failure path closes the local descriptor itself.
int CSearchIPC::Connect(uint64_t run) {
  std::lock_guard<std::mutex> lock(m_sockMutex);
  if (!Running(run)) return -1;
  CloseSocktFd();
  int fd = WS_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] fail to create socket : %s \n", std::strerror(WS_getSocketErr()));
    return -1;
  }
  orv::LogDebug(kLogOwner, "[CSearchIPC] success to create socket, new fd = %d \n", fd);
  int on = 1;
  int buf = 128 * 1024;
  // Without SO_BROADCAST the system refuses a send to the broadcast address, so a failure here
  // ends the attempt.
  if (WS_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof on) != 0 ||
      WS_setsockopt(fd, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&on), sizeof on) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] fail to setsockopt : %s \n", std::strerror(WS_getSocketErr()));
    WS_close(fd);
    return -1;
  }
  if (WS_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&buf), sizeof buf) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] fail to set recv buffer to 128k: %s \n", std::strerror(WS_getSocketErr()));
    WS_close(fd);
    return -1;
  }
  if (WS_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&buf), sizeof buf) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] fail to set send buffer to 128k: %s \n", std::strerror(WS_getSocketErr()));
    WS_close(fd);
    return -1;
  }
  // An ephemeral local port: the devices answer the port a search came from, and two searching
  // programs on one phone never contend for a fixed one.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (WS_bind(fd, reinterpret_cast<WS_SOCKADDR*>(&local), sizeof local) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] fail to bind port %d \n", 0);
    WS_close(fd);
    return -1;
  }
  // Reads back the port the system chose, for the log line only; the result does not decide
  // success.
  int len = sizeof local;
  WS_getsockname(fd, reinterpret_cast<WS_SOCKADDR*>(&local), &len);
  m_socket = fd;
  ++m_sockGen;
  orv::LogDebug(kLogOwner, "[CSearchIPC] create socket success, fd=%d, bind port %d \n", fd, ntohs(local.sin_port));
  return 0;
}

// The caller holds m_sockMutex. Calling it with no socket open changes nothing. Open and close
// both advance the generation: a socket opened as 3 is closed as 4 and its successor is 5, so work
// begun under 3 no longer matches.
int CSearchIPC::CloseSocktFd() {
  if (m_socket >= 0) {
    WS_close(m_socket);
    m_socket = -1;
    ++m_sockGen;
  }
  return 0;
}

int CSearchIPC::SendMsgToIPC(int code, const char* body) {
  const std::string text = MakeSearchMessage(code, body, g_strVendorId);
  // The length leaves out the NUL, which is copied but not sent. The buffer belongs to the queue
  // from here on and is freed by SendQueue or the destructor.
  NetSDKSendData_t d{static_cast<uint32_t>(text.size()), new char[text.size() + 1]};
  std::memcpy(d.data, text.c_str(), text.size() + 1);
  return PutToSendData(d);
}

int CSearchIPC::PutToSendData(NetSDKSendData_t data) {
  {
    CSDKLock lock(m_sendMutex);
    m_sendList.push_back(data);
  }
  // Waking comes after the push. The other way round, the thread could clear the wake, find an
  // empty queue and sleep for up to a second with the message waiting.
  Wake();
  return 0;
}

// Sends the queue in order; 1 when the run flag was found clear (the thread ends).
int CSearchIPC::SendQueue(uint64_t run, uint64_t gen) {
  bool failed = false;
  for (;;) {
    // Tested before an entry is taken out, so messages left over at a stop stay in the queue for a
    // later run or the destructor.
    if (!Running(run)) return 1;
    NetSDKSendData_t d;
    {
      // The lock covers only the removal, so threads adding messages do not wait for the network.
      CSDKLock lock(m_sendMutex);
      if (m_sendList.empty()) return 0;
      d = m_sendList.front();
      m_sendList.pop_front();
    }
    // After a failed send the rest of the queue is dropped unsent: the socket is gone.
    if (!failed && SendData(d.data, d.len, gen) != 0) failed = true;
    delete[] d.data;
  }
}

int CSearchIPC::SendData(const char* text, unsigned int len, uint64_t gen) {
  // Held during the send, so that no other thread can close the descriptor, and have its number
  // reused, in the middle of the call.
  std::lock_guard<std::mutex> lock(m_sockMutex);
  if (m_socket < 0 || m_sockGen != gen) return -1;
  int n = WS_sendto(m_socket, const_cast<char*>(text), static_cast<int>(len), 0,
                    reinterpret_cast<WS_SOCKADDR*>(&m_dest), sizeof m_dest);
  // Covers both an error (-1) and a short send. Closing the socket makes the thread open a new
  // one.
  if (n < static_cast<int>(len)) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] send to failed, nLen=%d \n", n);
    CloseSocktFd();
    return -1;
  }
  return 0;
}

int CSearchIPC::ReceiveData(uint64_t gen) {
  char* buf = m_recvBuf;
  int n;
  {
    std::lock_guard<std::mutex> lock(m_sockMutex);
    if (m_socket < 0 || m_sockGen != gen) return -1;
    sockaddr_in from{};
    int fromLen = sizeof from;
    n = WS_recvfrom(m_socket, buf, kRecvSize, 0, reinterpret_cast<WS_SOCKADDR*>(&from), &fromLen);
    if (n <= 0) {
      CloseSocktFd();
      return -1;
    }
  }
  // Runs after m_sockMutex is released. The handler can reach the user's callback, and a
  // StopSearch from there takes that mutex in EndRun; still holding it would block the thread on
  // itself.
  HandleReceived(buf, static_cast<size_t>(n));
  return 0;
}

// Filters a message by readable header, code 3, search type and flag 0 before it may touch the
// list. Ignored messages also return 0; -1 means null data only.
int CSearchIPC::HandleReceived(const char* data, size_t len) {
  if (!data) return -1;
  if (len > static_cast<size_t>(kRecvSize)) len = kRecvSize;
  // memmove, because ReceiveData passes m_recvBuf itself. The terminator may land at index
  // kRecvSize, so the buffer needs one byte more than that.
  std::memmove(m_recvBuf, data, len);
  m_recvBuf[len] = '\0';
  char type[kXmlHeaderValueSize], code[kXmlHeaderValueSize], flag[kXmlHeaderValueSize];
  if (GetMessageHeader(m_recvBuf, type, code, flag) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] get message header faile.recv message: %s\n", Masked(m_recvBuf).c_str());
    return 0;
  }
  if (Str2Num(code) != 3) {
    orv::LogDebug(kLogOwner, "[CSearchIPC] recv message: %s\n", Masked(m_recvBuf).c_str());
    return 0;
  }
  // Only a search reply that reports success is taken: a reply of another message type, or a
  // device's refusal, must not overwrite what the list holds.
  if (std::strcmp(type, kSearchType) != 0) {
    orv::LogDebug(kLogOwner, "[CSearchIPC] recv message of another type: %s\n", Masked(m_recvBuf).c_str());
    return 0;
  }
  if (Str2Num(flag) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] recv refusal, flag=%s: %s\n", flag, Masked(m_recvBuf).c_str());
    return 0;
  }
  ResponseMessageHandle(m_recvBuf, static_cast<int>(std::strlen(m_recvBuf)));
  return 0;
}

long CSearchIPC::OnSearchIPCCallBack(long code, long index, NetSDK_IPC_ENTRY* entry) {
  SearchStatusCallBack_t cb;
  void* user;
  {
    // The pair is copied under the mutex and called without it, since the mutex is not recursive
    // and the callback may use operations that take it.
    std::lock_guard<std::mutex> lock(m_mutex);
    cb = m_fCallback;
    user = m_pUser;
  }
  if (!cb) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] search IPC callback fuction is null ");
    return 0;
  }
  orv::SdkCallbackScope scope;
  // The record belongs to ResponseMessageHandle and is freed when that returns, so a callback must
  // copy whatever it wants to keep.
  return cb(code, index, entry, user);
}

// Builds a complete record before it touches the list, so a reply lacking a required section
// changes nothing. Negative results name the step that refused; 0 covers a new, changed or
// unchanged device and also a full list.
int CSearchIPC::ResponseMessageHandle(char* text, int len) {
  if (!text) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] Input msg is null ");
    return -1;
  }
  if (len < 0) {
    orv::LogDebug(kLogOwner, "[CSearchIPC] Input msg data len < 0 ");
    return -2;
  }
  std::unique_ptr<NetSDK_IPC_ENTRY> rec(new NetSDK_IPC_ENTRY());
  // The memcmp below compares whole records. With every byte after a text's end at zero, equal
  // settings compare equal; leftover bytes would report a change at each reply.
  std::memset(rec.get(), 0, sizeof *rec);
  int rc = GetDeviceParam(rec->SerialNumber, rec->DeviceType, text);
  if (rc != 0) {
    static const struct { int rc; const char* line; } kLines[] = {
        {-4, "[CSearchIPC] select MESSAGE_BODY node failed "},
        {-5, "[CSearchIPC] select IPC_SERIALNUMBER node failed "},
        {-6, "[[CSearchIPC]] SerialNumber not found "},
        {-8, "[CSearchIPC] select DEVICE_TYPE node failed "},
    };
    for (const auto& l : kLines)
      if (l.rc == rc) orv::LogText(orv::Level::Warning, kLogOwner, l.line);
    orv::LogWarn(kLogOwner, "[CSearchIPC]serial number not found, msg=%s \n", Masked(text).c_str());
    return rc;
  }
  const char* t = rec->DeviceType;
  // A substring is enough, so "NVS-DM355", which GetDeviceParam fills in when the attribute is
  // absent, passes. A type containing none of the four ends with -10.
  if (!std::strstr(t, "NVS") && !std::strstr(t, "DVS") && !std::strstr(t, "DEC") && !std::strstr(t, "NVR")) {
    orv::LogDebug(kLogOwner, "[CSearchIPC] Found one device not NVS or DVS or DEC or DVR, type=%s, sn=%s\n", t,
                 rec->SerialNumber);
    return -10;
  }
  if (Network_getLANCfgByXml(&rec->LANConfig, text) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] lan config not found, msg=%s \n", Masked(text).c_str());
    return -11;
  }
  if (GetMediaStreamCfgByXml(&rec->StreamAccessConfig, text) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] stream config not found, msg=%s \n", Masked(text).c_str());
    return -12;
  }
  if (System_getUserCfgByXml(&rec->UserConfig, text) != 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] user config not found, msg=%s \n", Masked(text).c_str());
    return -13;
  }

  long code = 0, index = -1;
  {
    // Lookup and insertion share one lock. New entries are appended at the end, so an index given
    // to the callback keeps its place until StartSearch empties the list.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < m_ipc_count; ++i) {
      if (m_ipc_list[i] && std::strcmp(m_ipc_list[i]->SerialNumber, rec->SerialNumber) == 0) {
        index = i;
        break;
      }
    }
    if (index >= 0) {
      // An unchanged reply leaves code at 0 and causes no callback; 1 reports a new device and 2 a
      // changed one.
      if (std::memcmp(m_ipc_list[index].get(), rec.get(), sizeof *rec) != 0) {
        std::memcpy(m_ipc_list[index].get(), rec.get(), sizeof *rec);
        code = 2;
      }
    } else if (m_ipc_count >= kMaxIPC) {
      // Reached only for an unknown serial number, so devices already listed go on being updated
      // when the list is full.
      orv::LogWarn(kLogOwner, "[CSearchIPC] found new entry, but ipc count exceed %d\n", kMaxIPC);
      return 0;
    } else {
      orv::LogDebug(kLogOwner, "[CSearchIPC] found new device, IP=[%s]\n", rec->LANConfig.IPAddress);
      index = m_ipc_count;
      m_ipc_list[index].reset(new NetSDK_IPC_ENTRY(*rec));
      ++m_ipc_count;
      code = 1;
    }
  }
  // The callback gets the new record, called without the object's mutex so that it may call the
  // object's operations.
  if (code) OnSearchIPCCallBack(code, index, rec.get());
  return 0;
}

// --- readers --------------------------------------------------------------------------------

int32_t CSearchIPC::Str2Num(const char* text) {
  if (!text) return 0;
  const char* s = text;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Held one above INT_MAX so that a long row of digits cannot overflow v and a negated value
    // can still reach INT_MIN. The positive case is cut to INT_MAX after the loop.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int32_t>(v);
}

uint32_t CSearchIPC::IPStr2Num(const char* text) {
  in_addr a;
  if (!text || !inet_aton(text, &a)) return 0;
  return ntohl(a.s_addr);
}

// The text must not be null, and each output needs kXmlHeaderValueSize bytes. The outputs start
// empty, but after a failure the earlier ones may already be filled.
int CSearchIPC::GetMessageHeader(const char* text, char* type, char* code, char* flag) {
  type[0] = code[0] = flag[0] = '\0';
  if (!std::strstr(text, "<XML_VELMAR>")) return -1;
  if (!std::strstr(text, "</XML_VELMAR>")) return -2;
  TiXmlDocument doc;
  if (!LoadFromString(doc, text)) return -3;
  TiXmlElement* root = doc.FirstChildElement();
  TiXmlElement* head = root ? SelectElement(root, "MESSAGE_HEADER") : nullptr;
  if (!head) return -4;
  const char* v[3] = {head->Attribute("Msg_type"), head->Attribute("Msg_code"), head->Attribute("Msg_flag")};
  char* out[3] = {type, code, flag};
  for (int i = 0; i < 3; ++i) {
    // An empty value counts as missing. The code tells which one: -5 for the type, -6 for the
    // code, -7 for the flag.
    if (!v[i] || !*v[i]) return -5 - i;
    CopyField(out[i], kXmlHeaderValueSize, v[i]);
  }
  return 0;
}

// The output buffers must be as large as the record's SerialNumber and DeviceType fields, whose
// sizes set the cut. Nothing is written until both elements have been found.
int CSearchIPC::GetDeviceParam(char* serial, char* type, const char* text) {
  TiXmlDocument doc;
  if (!LoadFromString(doc, text)) return -3;
  TiXmlElement* body = Body(doc);
  if (!body) return -4;
  TiXmlElement* sn = SelectElement(body, "IPC_SERIALNUMBER");
  if (!sn) return -5;
  const char* s = sn->Attribute("SerialNumber");
  if (!s || !*s) return -6;
  TiXmlElement* dt = SelectElement(body, "DEVICE_TYPE");
  if (!dt) return -8;
  CopyField(serial, sizeof(NetSDK_IPC_ENTRY::SerialNumber), s);
  const char* t = dt->Attribute("DeviceType");
  CopyField(type, sizeof(NetSDK_IPC_ENTRY::DeviceType), t ? t : "NVS-DM355");
  return 0;
}

int CSearchIPC::Network_getLANCfgByXml(NetSDK_LANConfig* cfg, const char* text) {
  // Cleared before the text is looked at, so a failed call leaves zeros in cfg.
  std::memset(cfg, 0, sizeof *cfg);
  TiXmlDocument doc;
  TiXmlElement* lan;
  int rc = BodyChild(doc, text, "LANConfig", &lan);
  // Accepts the element directly under the first element too, so a text without it in the body can
  // still be read.
  if (rc == -3) lan = SelectElement(doc.FirstChildElement(), "LANConfig");
  if (!lan) return rc;
  CopyAttr(lan, "MacAddress", cfg->MacAddress, sizeof cfg->MacAddress);
  NumAttr(lan, "DHCP", &cfg->DHCP);
  CopyAttr(lan, "IPAddress", cfg->IPAddress, sizeof cfg->IPAddress);
  CopyAttr(lan, "Netmask", cfg->Netmask, sizeof cfg->Netmask);
  CopyAttr(lan, "Gateway", cfg->Gateway, sizeof cfg->Gateway);
  CopyAttr(lan, "DNS1", cfg->DNS1, sizeof cfg->DNS1);
  CopyAttr(lan, "DNS2", cfg->DNS2, sizeof cfg->DNS2);
  return 0;
}

int CSearchIPC::GetMediaStreamCfgByXml(NetSDK_StreamAccessConfig* cfg, const char* text) {
  TiXmlDocument doc;
  TiXmlElement* media;
  if (int rc = BodyChild(doc, text, "MediaStreamConfig", &media)) return rc;
  std::memset(cfg, 0, sizeof *cfg);
  // Several StreamAccess elements fold into one record, later values winning. If the first has
  // VideoPort 554 and the second has no VideoPort, 554 stays.
  for (TiXmlElement* s = media->FirstChildElement("StreamAccess"); s; s = s->NextSiblingElement("StreamAccess")) {
    NumAttr(s, "Auth", &cfg->Auth);
    NumAttr(s, "VideoPort", &cfg->VideoPort);
    NumAttr(s, "RTPOverRTSP", &cfg->RTPOverRTSP);
    NumAttr(s, "PTZPort", &cfg->PTZPort);
    NumAttr(s, "WEBPort", &cfg->WEBPort);
  }
  return 0;
}

int CSearchIPC::System_getUserCfgByXml(NetSDK_UserConfig* cfg, const char* text) {
  TiXmlDocument doc;
  TiXmlElement* users;
  if (int rc = BodyChild(doc, text, "UserConfig", &users)) return rc;
  std::memset(cfg, 0, sizeof *cfg);
  TiXmlNode* first = users->FirstChild();
  // With no child, or a first child that is not an element, the call succeeds and Count stays 0.
  if (!first || !first->ToElement()) return 0;
  // Accounts beyond the record's twenty are skipped.
  for (TiXmlElement* a = first->ToElement(); a && cfg->Count < 20; a = a->NextSiblingElement()) {
    if (std::strcmp(a->Value(), "Account") != 0) continue;
    NetSDK_UserAccount& u = cfg->Accounts[cfg->Count++];
    CopyAttr(a, "Username", u.Username, sizeof u.Username);
    CopyAttr(a, "Password", u.Password, sizeof u.Password);
    CopyAttr(a, "Group", u.Group, sizeof u.Group);
    CopyAttr(a, "Status", u.Status, sizeof u.Status);
  }
  return 0;
}

// --- writers --------------------------------------------------------------------------------
// Values are escaped: a device's text holding a quote must not add attributes (another serial
// number, say) to a modify message that every device on the network receives.

std::string CSearchIPC::MakeNetworkLANCfgXml(const NetSDK_IPC_ENTRY& e) {
  const NetSDK_LANConfig& l = e.LANConfig;
  const std::string in = "\r\n            ";
  return "<IPC_SERIALNUMBER\r\nSerialNumber=\"" + EF(e.SerialNumber) + "\"\r\n/>" + in + "<NetSDK_LANConfig" + in +
         "MacAddress=\"" + EF(l.MacAddress) + "\"" + in + "DHCP=\"" + std::to_string(l.DHCP) + "\"" + in +
         "IPAddress=\"" + EF(l.IPAddress) + "\"" + in + "Netmask=\"" + EF(l.Netmask) + "\"" + in + "Gateway=\"" +
         EF(l.Gateway) + "\"" + in + "DNS1=\"" + EF(l.DNS1) + "\"" + in + "DNS2=\"" + EF(l.DNS2) + "\"" + in + "/>\r\n";
}

// All values here are numbers, so nothing needs escaping.
std::string CSearchIPC::MakeMediaStreamCfgXml(const NetSDK_IPC_ENTRY& e) {
  const NetSDK_StreamAccessConfig& s = e.StreamAccessConfig;
  const std::string in = "\r\n            ";
  return "<MediaStreamConfig>" + in + "<StreamAccess" + in + "Auth=\"" + std::to_string(s.Auth) + "\"" + in +
         "VideoPort=\"" + std::to_string(s.VideoPort) + "\"" + in + "RTPOverRTSP=\"" + std::to_string(s.RTPOverRTSP) +
         "\"" + in + "PTZPort=\"" + std::to_string(s.PTZPort) + "\"" + in + "WEBPort=\"" +
         std::to_string(s.WEBPort) + "\"" + in + "/>" + in + "</MediaStreamConfig>\r\n";
}

std::string CSearchIPC::MakeUserCfgXml(const NetSDK_IPC_ENTRY& e) {
  const NetSDK_UserConfig& u = e.UserConfig;
  const std::string in = "\r\n                ";
  std::string out = "<NetSDK_UserConfig>\r\n";
  // A record stored by ModifyIPC or RestoreIPC carries the caller's count, so it is held to the
  // array: 25 becomes 20 and -1 becomes 0.
  int n = u.Count < 0 ? 0 : (u.Count > 20 ? 20 : u.Count);
  for (int i = 0; i < n; ++i) {
    const NetSDK_UserAccount& a = u.Accounts[i];
    out += "<Account" + in + "Username=\"" + EF(a.Username) + "\"" + in + "Password=\"" + EF(a.Password) + "\"" +
           in + "Group=\"" + EF(a.Group) + "\"" + in + "Status=\"" + EF(a.Status) + "\"" + in + "/>\r\n";
  }
  return out + "</NetSDK_UserConfig>\r\n";
}

// Wraps a body in the same root element that GetMessageHeader looks for in replies. The body goes
// in as it stands, so it must already be escaped XML; a search passes null, which leaves at most
// the vendor element inside.
std::string CSearchIPC::MakeSearchMessage(int code, const char* body, const std::string& vendor) {
  std::string s = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"";
  s += kSearchType;
  s += "\"\nMsg_code=\"" + std::to_string(code) + "\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n";
  if (body) s += std::string(body) + "\n";
  if (!vendor.empty()) s += "<VENDOR_PARAM VendorId=\"" + vendor + "\" />\n";
  return s + "</MESSAGE_BODY>\n</XML_VELMAR>";
}
