// LAN search: finds the cameras and recorders of the local network by broadcasting a search
// message to UDP port 3001 every 3 s or more, keeps the devices found (keyed by serial number),
// reports new and changed devices through the search callback, and broadcasts modify and restore
// messages that change a device's network settings. It also reports the phone's own network
// parameters and proposes a free address of its /24 network (SearchIPCNet.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <netinet/in.h>

#include "Funclib/FuncDefine.h"
#include "Funclib/SdkThread/NetSDKSendData.h"
#include "Funclib/NetSDK/SDKMutex.h"

class CSearchIPC {
 public:
  static constexpr int kMaxIPC = 1000;
  static constexpr int kRecvSize = 20480;
  static constexpr int kAssignedSlots = 255;
  static constexpr int kSearchIntervalSec = 3;
  static constexpr uint16_t kSearchPort = 3001;
  static constexpr size_t kThreadStack = 262144;
  static constexpr int kNoFreeAddress = -8999996;

  CSearchIPC();
  virtual ~CSearchIPC();
  CSearchIPC(const CSearchIPC&) = delete;
  CSearchIPC& operator=(const CSearchIPC&) = delete;

  int SetSearchStatusCallBack(SearchStatusCallBack_t cb, void* user);
  int StartSearch();
  int StopSearch();
  int GetIPCCount();
  int GetIPCInfo(long index, NetSDK_IPC_ENTRY* entry);
  int ModifyIPC(long index, NetSDK_IPC_ENTRY* entry);
  int RestoreIPC(long index, NetSDK_IPC_ENTRY* entry);
  int GetIPCInfoXML(long index, char* buf, int size);
  int ModifyIPCXML(long index, const char* xml);

  // The phone's own network (SearchIPCNet.cpp).
  int GetOneIPAddress(char* buf, int size);
  int GetNetworkParam(long index, char* buf, int size);
  int GetNetworkConfig(char (*params)[32]);

  // What the search thread does with one received datagram (cut to kRecvSize bytes): the header is
  // read and a search reply goes to ResponseMessageHandle. Public so that a test or a fuzzer can
  // hand it datagrams without a socket, while no search thread runs. 0, or -1 when data is null.
  int HandleReceived(const char* data, size_t len);
  int ResponseMessageHandle(char* text, int len);

  // --- pure readers and writers of the messages (no log, no state) ---------------------------
  // 0, or -1 no <XML_VELMAR>, -2 no </XML_VELMAR>, -3 not XML, -4 no MESSAGE_HEADER under the
  // first element, -5/-6/-7 Msg_type/Msg_code/Msg_flag missing or empty. Outputs hold 256 bytes;
  // longer values are cut.
  static int GetMessageHeader(const char* text, char* type, char* code, char* flag);
  // serial (32 bytes) and type (128 bytes) out. -3 not XML, -4 no MESSAGE_BODY, -5 no
  // IPC_SERIALNUMBER, -6 no or an empty SerialNumber, -8 no DEVICE_TYPE, -9 another of the five
  // required elements is missing.
  static int GetDeviceParam(char* serial, char* type, const char* text);
  // -1 not XML, -2 no MESSAGE_BODY, -3 no LANConfig (under MESSAGE_BODY or the first element).
  static int Network_getLANCfgByXml(NetSDK_LANConfig* cfg, const char* text);
  // -1 not XML, -2 no MESSAGE_BODY, -3 no MediaStreamConfig under MESSAGE_BODY.
  static int GetMediaStreamCfgByXml(NetSDK_StreamAccessConfig* cfg, const char* text);
  // -1 not XML, -2 no MESSAGE_BODY, -3 no UserConfig under MESSAGE_BODY.
  static int System_getUserCfgByXml(NetSDK_UserConfig* cfg, const char* text);
  static std::string MakeNetworkLANCfgXml(const NetSDK_IPC_ENTRY& e);
  static std::string MakeMediaStreamCfgXml(const NetSDK_IPC_ENTRY& e);
  static std::string MakeUserCfgXml(const NetSDK_IPC_ENTRY& e);
  // The whole message of a code, with the body (or none) and the vendor identifier (or none).
  static std::string MakeSearchMessage(int code, const char* body, const std::string& vendor);
  // A decimal number: an optional sign and the leading digits (0 without any), kept within 32 bits.
  static int32_t Str2Num(const char* text);
  // A dotted address as a host-order number (0 when the text is not an address).
  static uint32_t IPStr2Num(const char* text);

 private:
  static void* ThreadFunc(void* arg);
  void ThreadProc(uint64_t run);
  // The search of this run is still wanted: the run flag is set and no later start or stop came.
  bool Running(uint64_t run) const { return m_bRun && m_runGen == run; }
  int Connect(uint64_t run);
  int CloseSocktFd();
  int SendMsgToIPC(int code, const char* body);
  int PutToSendData(NetSDKSendData_t data);
  int SendQueue(uint64_t run, uint64_t gen);
  int SendData(const char* text, unsigned int len, uint64_t gen);
  int ReceiveData(uint64_t gen);
  long OnSearchIPCCallBack(long code, long index, NetSDK_IPC_ENTRY* entry);
  void Wake();
  void WaitWake(int ms);
  // Ends the running search: its thread sees a new run number and its socket closed.
  void EndRun();
  void StopThreadAndWait();
  // Takes the old address out of the table of assigned addresses and puts the new one in
  // (m_mutex held).
  void ReplaceAssigned(const char* oldIp, const char* newIp);

  SearchStatusCallBack_t m_fCallback = nullptr;
  void* m_pUser = nullptr;

  // The socket and a generation number that changes whenever it is closed or made; the thread
  // checks the generation under m_sockMutex before each use, so it never touches a descriptor
  // number that StopSearch closed and the system gave out again.
  std::mutex m_sockMutex;
  int m_socket = -1;
  uint64_t m_sockGen = 0;
  sockaddr_in m_dest{};

  CSDKMutex m_sendMutex;
  std::deque<NetSDKSendData_t> m_sendList;

  // Guards the list, the count, the cache, the table of assigned addresses and the callback.
  std::mutex m_mutex;
  std::unique_ptr<NetSDK_IPC_ENTRY> m_ipc_list[kMaxIPC];
  int m_ipc_count = 0;
  char m_netParams[5][32] = {};
  uint32_t m_assigned[kAssignedSlots] = {};

  std::atomic<bool> m_bRun{false};
  // Each start and stop begins a new run; a thread ends as soon as its run is over.
  std::atomic<uint64_t> m_runGen{0};
  // The search threads' life: StartSearch and the destructor wait for old threads to end (all but
  // the caller's own, when the search callback starts the search again).
  std::mutex m_threadMutex;
  std::condition_variable m_threadEnded;
  int m_threads = 0;
  std::mutex m_startMutex;
  // An eventfd that cuts the thread's wait short; made by the first StartSearch, so that an
  // object that never searches holds no descriptor.
  std::atomic<int> m_wakeFd{-1};

  char m_recvBuf[kRecvSize + 1] = {};
};

// --- the phone's network, free functions (SearchIPCNet.cpp) -----------------------------------

// The name of the last interface of the system's list whose name begins with none of "lo:", "lo",
// "stf", "gif", "dummy" and "vmnet" into name (16 bytes); "eth" when there is none. 0.
int get_NetethName(char* name);
// The default gateway (network order) from the route table file, 255.255.255.255 when none is
// found. 0, or -1 when the file cannot be opened.
int get_gateway(unsigned long* gateway);
// The first two "nameserver" entries of the resolver file into dns1 and dns2 (32 bytes each),
// emptied first; both untouched when the file cannot be opened. 0.
int get_DNS(char* dns1, char* dns2);
// ICMP echo test of an IPv4 address in network order: 1 no matching echo reply came (free), 0 a
// reply came (in use), negative when the test cannot be made.
int PintTest(unsigned long addr);
// The 16-bit Internet checksum (RFC 1071) of len bytes.
unsigned short ChkSum(unsigned short* data, int len);

// Pure parsers of the files and packets above.
// One line of the route table: interface name (at most 15 characters), destination and gateway
// (hexadecimal, network order). False when the line does not have these three fields.
bool ParseRouteLine(const char* line, char ifname[16], uint32_t* dest, uint32_t* gateway);
// One line of the resolver file: true and the address (at most 31 characters) when it is a
// "nameserver" line.
bool ParseResolvLine(const char* line, char server[32]);

enum class IcmpReplyKind { kBadLength, kOtherSource, kNotEchoReply, kOtherRequest, kEchoReply };
// A received raw ICMP packet (IP header included) checked against the tested address (network
// order) and the requests sent so far (identifier = sequence = attempt number, 0 to lastAttempt).
IcmpReplyKind ParseIcmpReply(const unsigned char* pkt, size_t len, uint32_t addr, int lastAttempt,
                             uint32_t* source);
