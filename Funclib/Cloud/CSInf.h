// The cloud-service client: hand-built HTTP exchanges on port 80, sign-in by account or device
// identifier, the device list, account and device management and the usage reports.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/Cloud/CSDevSession.h"
#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/Session/P2PStream.h"
#include "Funclib/Session/UPnPStream.h"
#include "platform/Net.h"

class TiXmlElement;

// One entry of the cloud device list. Texts are NUL-terminated within their fields.
struct CSDevInfo_t {
  char szDevSn[256];
  char szDevId[256];          // the service's DevID; a recorder channel: "%s-CH-%d"
  char szDevName[256];        // a recorder channel: the recorder's identifier
  char szGroupName[256];
  char szLoginUser[256];
  char szLoginPass[256];
  char szChannelState[65];    // one character per channel, '1' = up
  char szWanIp[32];
  char szLanIp[32];
  char szP2PServer[256];
  char szRelayList[512];
  int nChannelCount;
  int nChannelIndex;
  int nDevType;               // 200: a multi-channel recorder
  int nOnline;                // 0 offline, 2 online
  int nWanVideoPort, nWanCmdPort;
  int nLanVideoPort, nLanCmdPort;
  int nTransport;             // 0 peer-to-peer, 1 direct
  int nConnectMode;           // 0 peer-to-peer, 1 direct over LAN, 2 direct over WAN
  int nRefresh;
  ICSP2PSession* pStream;     // the entry's sessions, owned by the entry: peer-to-peer
  ICSDevSession* pUPnPStream;  // and direct
};

// What a device-list reply holds (CCSInf::ParseDevLstInfo).
struct CSDevLstInfo {
  int result = 0;                     // 0; CS_E_BAD_REPLY without a root; else the first non-zero
                                      // "err", where reading stopped
  std::vector<CSDevInfo_t> devices;   // the usable entries read up to there
  std::vector<std::string> notes;     // refused identifiers, cut channel counts, the failure
};

// Results of the cloud client. An exchange (SocketPost, HttpGetDevInfo, the challenge and the
// login requests) ends with one of the first group; the sign-ins return the second group, into
// which they map the service's own codes (the third group, named after what they map to).
enum {
  CS_OK = 0,
  CS_E_INCOMPLETE = -1,        // no complete reply: closed, the wait ran out or the buffer filled first
  CS_BODY_TOO_LONG = 10,       // the body is longer than the capacity; nothing kept
  CS_E_NO_BUFFER = -100,       // no reply buffer given
  CS_E_RESOLVE = -101,         // the host name could not be resolved
  CS_E_NETWORK = -102,         // socket, connection, send or receive error
  CS_E_DEADLINE = -120,        // the exchange ran past its deadline (CLOUD_DEADLINE_MS)
  CS_E_CANCELLED = -121,       // cut short by FC_Logout or FC_Free

  CS_E_MISSING_LOGIN = 13,     // account sign-in without user or password
  CS_E_UNKNOWN_DEVICE = -103,
  CS_E_LOGIN_NO_BUFFER = -104, // the exchange had no reply buffer
  CS_E_REFUSED = -105,         // the service refused the session or the device's credentials
  CS_E_BAD_REPLY = -108,       // a reply without a root element (or one the service calls bad)
  CS_E_UNKNOWN_USER = -116,
  CS_E_WRONG_PASSWORD = -117,
  CS_E_ACCOUNT_REFUSED = -118,
  CS_E_NO_REPLY = -119,        // no complete reply to the sign-in

  // GetRegImg besides -1 (file not created) and -2 (written short).
  CS_E_REGIMG_STATUS = -3,     // the reply is not a picture: its status is not 200
  CS_E_REGIMG_CUT = -4,        // the picture ended before its framing said it would
};
enum : long {
  CS_SVC_ACCOUNT_REFUSED = -22222221,
  CS_SVC_ACCOUNT_REFUSED_TOO = -9989991,   // also a refusal of the device-identifier sign-in
  CS_SVC_SESSION_REFUSED = -9989986,
  CS_SVC_SESSION_REFUSED_TOO = -9989985,
  CS_SVC_BAD_REQUEST = -9199987,
  CS_SVC_BAD_SESSION = -9199984,
  CS_SVC_WRONG_PASSWORD = -9199982,
  CS_SVC_UNKNOWN_USER = -9199981,
  CS_SVC_UNKNOWN_DEVICE = -8378951,
  CS_SVC_WRONG_DEVICE_LOGIN = -8378952,
};

class CCSInf : public IUPnPStreamOwner, public IP2PStreamOwner {
 public:
  enum {
    kCookieSize = 1024,
    kSmallReply = 1024,
    kLoginReply = 153600,
    kRecvBuffer = 153600,
    kMaxChannels = 64,        // what the channel-state field holds
  };

  // sink: where its messages and those of its device sessions go (null: the FC_ layer's); media:
  // where the device sessions' frames go (the FC_ layer's forwards them to the application; null:
  // nowhere).
  explicit CCSInf(IDevMsgSink* sink = nullptr, orv::IMediaSink* media = nullptr);
  ~CCSInf() override;
  CCSInf(const CCSInf&) = delete;
  CCSInf& operator=(const CCSInf&) = delete;

  // One exchange: connect, send, read until the reply is complete (by its Content-Length, its
  // chunks, or without either its text end or the close), keep body and cookie, close.
  // CS_OK body kept, CS_BODY_TOO_LONG, CS_E_INCOMPLETE, CS_E_NO_BUFFER, CS_E_RESOLVE, CS_E_NETWORK,
  // CS_E_DEADLINE, CS_E_CANCELLED.
  int SocketPost(const char* host, unsigned short port, const char* request, int requestLen,
                 char* reply, int* replyLen, char* cookie);

  // Sign-in (messages 0x2001/0x2003 or 0x2002 on the caller's thread before returning).
  int GetDevList(const char* server, const char* user, const char* password);
  int HttpGetDevInfoBySvr(const char* devId, const char* server, const char* user, const char* password);
  int HttpGetDevInfo(const char* host, unsigned short port, const char* devId, char* reply, int* replyLen);
  // Rewrites a device-information reply for the device's own network; capacity bounds the text.
  // 0 rewritten, -1 no root or no "ls", -2 the public addresses differ, -3 the result would not fit.
  int ParseDevInfo(char* reply, int capacity);
  // The device list of a sign-in or a device-information reply, read without touching the list:
  // entries in order, a recorder (type 200) as one entry per channel, an entry without its own
  // login taking loginUser/loginPass; the notes are for the caller's log.
  static CSDevLstInfo ParseDevLstInfo(const char* reply, const char* loginUser, const char* loginPass);
  // The list update: logs the parse's notes and appends its entries (those before a failure
  // too); the parse's result. The text form parses with the current login.
  int AddDevLstInfo(const CSDevLstInfo& parsed);
  int AddDevLstInfo(const char* reply);
  int OutPutCSDevList();

  // Usage reports.
  int ReportVisitNum();
  int ReportConnectStatus(const char* devId, int constat, int p2ptype) override;

  // Account and device management.
  int GetRegImg(const char* path);
  int RegUser(const char* user, const char* password, const char* mail, const char* phone, const char* code);
  int AddDevice(const char* devId, const char* user, const char* password);
  int ModifyDevName(const char* devId, const char* name, int flag);
  int ModifyDevPassword(const char* devId, const char* user, const char* password);

  // Ends every device session, forgets the login and empties the list.
  int Logout();
  // on: every exchange under way ends at once with CS_E_CANCELLED, and so does every one that
  // begins until this is called again with false (FC_Logout and FC_Free, while they wait for the
  // calls in progress).
  void CancelExchanges(bool on);

  // Device sessions and the routing of device operations (CSInfSessions.cpp). Each finds the
  // entry by identifier and hands the request to its session; results come later as messages.
  int AddWatch(const char* devId, int nStream, int frameType);
  int StopWatch(const char* devId);
  int StartRecord(const char* devId, const char* path, int seconds);
  int StopRecord(const char* devId);
  int PTZAction(const char* devId, const char* text);
  int StartTalk(const char* devId, bool withMic);
  int InputAudioData(const char* devId, KDX_AudioData packet);
  int StopTalk(const char* devId);
  int StopDevCom(const char* devId);
  int GetDevConfig(const char* devId, int code);
  int SetDevConfig(const char* devId, int code, const char* body);
  int DevSystemControl(const char* devId, int code, const char* body);
  int StartAlertorBind(const char* devId);
  int StopAlertorBind(const char* devId);
  int GetAlertorList(const char* devId);
  int DelAlertorBind(const char* devId, const char* address);
  int SetSecurity(const char* devId, const char* address, int eventType, int enable);
  int GetSecurity(const char* devId);
  int SetAlertorAlias(const char* devId, const char* address, const char* alias);
  int SetAlertorPreset(const char* devId, const char* address, int preset);
  int GetAlmPicture(const char* devId, const char* alarmId, int index, const char* path);
  int ConfirmAlertorAlm(const char* devId, const char* address);
  // A direct session gave up: the device moves to its peer-to-peer session. 0.
  int OnChangeP2PStream(const char* devId, bool watch, int nStream) override;
  // The device moves to a direct session over its public address: 0, or -1 without a usable
  // public address and ports.
  int OnChangeUPnPStream(const char* devId, bool watch, int nStream);
  // Fetches the device's entries again (appended to the list): 0 or the failure.
  int RefreshDevInfo(const char* devId);
  // Tells the service that the device's public ports did not answer; the exchange's result.
  int ResetUPnPPort(const char* devId, int cmdPort, int videoPort);

  // null: the build's own sessions again.
  static void SetP2PSessionMaker(CSP2PSessionMaker maker);
  // The list's lock: every reader and writer of the entries and their session pointers holds it
  // (a direct session's thread reaches the list through OnChangeP2PStream).
  std::recursive_mutex& ListMutex() { return m_listMutex; }

  // Helpers.
  static std::string GetNodeValue(const TiXmlElement* node, const char* unused = nullptr);
  static std::string string_replace(std::string text, const std::string& what, const std::string& with);
  static void MD5Password(const char* text, char out[33]);
  // A form value: every byte outside A-Z a-z 0-9 - _ . ~ as %XX.
  static std::string FormEncode(const char* text);
  // A device identifier from the service is a name, never a path: printable, no separators.
  static bool IsUsableDevId(const char* id);

  CSDevInfo_t* FindDev(const char* devId);
  IDevMsgSink* MsgSink() const { return m_pMsgSink; }
  const std::list<CSDevInfo_t>& DevList() const { return m_DevList; }
  std::string SessionCookie() const { return Read(m_szCookie); }
  std::string RegCookie() const { return Read(m_szRegCookie); }
  std::string LoginServer() const { return Read(m_szLoginServer); }
  orv::IMediaSink* MediaSink() const { return m_pMediaSink; }

 private:
  // The login's texts, under their lock: sign-ins, management calls and the sessions' own
  // exchanges may run at once.
  std::string Read(const char* field) const;
  void Write(char* field, size_t size, const std::string& value);
  void PostMsg(unsigned int code, char* data, unsigned int len);
  void PostLoginFailed(int code);
  void PostLoginOk();
  int PostSmall(const char* host, const std::string& request, std::string* body);
  static long long ReadRet(const std::string& body);

  struct Sessions {
    ICSP2PSession* p2p = nullptr;
    ICSDevSession* direct = nullptr;
  };
  // Deletes sessions taken out of the list; never under the list's lock, since a direct
  // session's thread may be waiting for it.
  static void EndSessions(std::vector<Sessions>& gone);
  ICSP2PSession* MakeP2PSession(CSDevInfo_t* d, const char* name);
  int DevConfig(const char* what, const char* devId, int code, const char* body);
  int P2POnly(const char* what, const char* devId, const std::function<int(ICSP2PSession*)>& call);
  // The session the entry's transport selects: peer-to-peer for 0, direct otherwise.
  static ICSDevSession* Serving(const CSDevInfo_t* d);
  // Hands a request to the session that serves the entry: noEntry or noSession (after the line
  // `missed` logs, given the identifier and the transport, -1 without an entry) when there is none.
  int Route(const char* devId, int noEntry, int noSession, const char* missed,
            const std::function<int(ICSDevSession*)>& call);
  static const char* SessionName(const CSDevInfo_t* d);
  static int SessionChannel(const CSDevInfo_t* d);

  IDevMsgSink* m_pMsgSink;
  std::recursive_mutex m_listMutex;
  std::list<CSDevInfo_t> m_DevList;
  orv::UniqueFd m_wake;  // readable while exchanges are cancelled
  std::atomic<bool> m_cancelled{false};
  mutable std::mutex m_stateMutex;
  char m_szCookie[kCookieSize];
  char m_szRegCookie[kCookieSize];
  char m_szLoginServer[256];
  char m_szLoginUser[256];
  char m_szLoginPass[256];
  int m_nFrameType;
  orv::IMediaSink* m_pMediaSink;
};
