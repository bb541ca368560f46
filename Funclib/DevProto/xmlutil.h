// The device message envelope, the device frame and the small XML helpers shared by every device
// session. Pure functions and one I/O-free frame reader: no sockets, no threads, no globals.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <tinyxml.h>

#include "Funclib/FuncDefine.h"

// ---------------------------------------------------------------------------------------------
// Envelope.

// Size of each of GetMessageHeader's three outputs; values keep at most 255 characters.
constexpr int kXmlHeaderValueSize = 256;

// Writes the envelope (character-buffer form) into buf and returns its length without the NUL.
// The text is written with the limit size - 1, so at most size - 2 characters fit; a request that
// does not fit is not written (buf becomes empty) and the result is -1.
int MakeXMLRequest(char* buf, int size, const char* type, const char* code, const char* flag,
                   const char* body);
// String forms: the same text without the line feeds after "?>" and after the header's "/>".
int MakeXMLRequest(std::string& out, const char* type, const char* code, const char* flag,
                   const char* body);
int MakeXMLRequest(std::string& out, const char* type, long code, const char* flag,
                   const char* body);

// Reads Msg_type, Msg_code and Msg_flag of a received text into three buffers of
// kXmlHeaderValueSize bytes. 0 all found; -1 not a message; -2 no MESSAGE_HEADER; -3/-4/-5 type,
// code or flag missing or empty; -6 a value longer than 255 characters (the message is refused,
// never cut). A text that does not parse may have its body dropped in place: the rewrite is made
// only when it fits in `capacity` bytes (the text's buffer size, NUL included); otherwise -1.
int GetMessageHeader(char* text, size_t capacity, char* type, char* code, char* flag);
// Same, with the rewrite kept within the text's own length (capacity = strlen(text) + 1).
int GetMessageHeader(char* text, char* type, char* code, char* flag);

// 0 and a new NUL-terminated copy (free with delete[]) of what stands between "<MESSAGE_BODY>"
// and "</MESSAGE_BODY>"; -1 when either is missing or the closing tag does not follow.
int GetMessageBody(const char* text, char** body);

// ---------------------------------------------------------------------------------------------
// Helpers on TinyXML's document model.

// First direct child whose value equals name, whatever its kind.
TiXmlNode* SelectNode(TiXmlNode* node, const char* name);
// First direct child whose value equals name when that child is an element, else null.
TiXmlElement* SelectElement(TiXmlNode* node, const char* name);
// Text reached by following first children from the named child (or from element itself when
// name is null); null when there is no such child or no text node on the way.
const char* GetNodeText(TiXmlNode* element, const char* name);
// 0 set; -2 no child of that name; -1 the child is neither an element nor a text node.
int SetNodeText(TiXmlNode* element, const char* name, const char* text);
int AddNode(TiXmlNode* element, const char* name, const char* text);
int AddNode(TiXmlNode* element, const char* name, int value);
// Parses text into document; false when it does not parse. A text nested deeper than
// kXmlMaxNesting elements is refused unparsed (the document reports an error), since the parser
// would take one level of the thread's stack per level of nesting.
bool LoadFromString(TiXmlDocument& document, const char* text,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

// Deeper than any text a device, the cloud service or a VMS sends (theirs nest below ten), and
// far below what the smallest session stack (204800 bytes) holds.
constexpr int kXmlMaxNesting = 64;
// How deep the parser would nest elements reading text (stepping over it as the parser does,
// without recursion); counting stops once it passes stopAbove. Where the parse would end early,
// what follows may still be counted, so the result never falls below the parser's own depth.
int XmlNestingDepth(const char* text, int stopAbove,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
bool XmlNestingWithin(const char* text, int limit = kXmlMaxNesting,
                      TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
// A text made safe to stand in XML content or in a quoted attribute (& < > " ' escaped).
std::string XmlEscape(const char* text);
// The document's stream form, cut to size - 1 characters, always NUL-terminated (size > 0);
// returns the number of characters written.
int GetXml(const TiXmlDocument& document, char* buf, int size);

// ---------------------------------------------------------------------------------------------
// Device frame: sync word, signed 32-bit payload length, payload (little-endian).

constexpr uint32_t kDevFrameSync = 0x51589158u;
constexpr size_t kDevFrameHeadSize = 8;
constexpr uint32_t kDevMediaTag = 0x1A2B3C4Du;
constexpr size_t kDevMediaHeaderSize = 16;
constexpr uint8_t kDevMediaTypeAudio = 2;

// Longest payloads of the readers.
constexpr int32_t kDevComMaxPayload = 15728640;     // device command session
constexpr int32_t kDirectMaxPayload = 2097152;      // direct session
constexpr int32_t kP2PMaxPayload = 512000 - 8;      // peer-to-peer reassembly buffer

void PutDevFrameHead(unsigned char out[kDevFrameHeadSize], int32_t payloadLength);

// A payload that begins with kDevMediaTag.
bool IsDevMediaPayload(const void* payload, size_t length);

struct DevMediaHeader {
  uint8_t frameType;   // 2 audio, anything else video (handed on as the frame flag)
  uint32_t dataLength;
  uint32_t timestamp;
  const unsigned char* data;  // points into the payload, dataLength bytes
};

// 0 parsed; -1 not a media payload (too short or no tag); -2 the data length exceeds the payload
// less the 16-byte header.
int ParseDevMediaHeader(const void* payload, size_t length, DevMediaHeader* out);

// The whole payload of a talk-audio message (text, four zero bytes, 20-byte header, audio).
// false, and out empty, when the packet's audio is missing or longer than 65535 bytes (the header
// holds a 16-bit length).
bool MakeTalkAudioPayload(const KDX_AudioData& packet, std::string& out);

// Finds frames in a byte stream that may hold noise: bytes before a sync word are skipped, a
// frame whose length is below 1 or above the limit is refused and the search goes on after its
// head. Feed it whatever arrives (any split); take frames with Next.
class CDevFrameReader {
 public:
  enum Result {
    kNeedMore = 0,   // no whole frame buffered yet
    kFrame = 1,      // payload/length describe one frame
    kBadLength = 2,  // a head with an unusable length was dropped (length says which)
  };
  struct Frame {
    char* payload = nullptr;  // writable; payload[length] is 0; valid until the next call
    int32_t length = 0;
    size_t skipped = 0;       // noise bytes dropped before this head (since the last report)
    uint32_t noiseWord = 0;   // the first four noise bytes as a little-endian word
  };

  explicit CDevFrameReader(int32_t maxPayload);

  void Push(const void* data, size_t length);
  Result Next(Frame* frame);
  void Reset();

  size_t Buffered() const { return m_buf.size() - m_start; }
  int32_t MaxPayload() const { return m_maxPayload; }

 private:
  void Restore();

  int32_t m_maxPayload;
  std::vector<char> m_buf;
  size_t m_start = 0;
  size_t m_skipped = 0;
  uint32_t m_noiseWord = 0;
  bool m_noiseWordSet = false;
  size_t m_terminator = SIZE_MAX;  // where a NUL was written over a buffered byte
  char m_savedByte = 0;
  bool m_appendedNul = false;
};

// ---------------------------------------------------------------------------------------------
// Device reply parsers. Each parses a whole received text; 0 success, -1 not XML, -2 the root has
// no MESSAGE_BODY child, -3 the named element is missing or not an element; others as noted.
// A missing attribute is never an error: its field keeps its cleared or default value.

// Stream description of a "CMD_STREAM_START" reply.
struct LIVE_STREAM_PARAM_t {
  int32_t StreamID;
  int32_t VideoStream;
  int32_t AudioEnable;
  int32_t Multicast;
  uint32_t MulticastAddress;   // network byte order; all ones when the text is not an address
  int32_t VideoPort;
  int32_t AudioPort;
  int32_t UseTcp;
  char VideoEncoder[256];
  int32_t Width;
  int32_t Height;
  int32_t Framerate;
  int32_t VideoBitrate;
  unsigned char Config[256];   // codec configuration decoded from hex
  int32_t ConfigLen;
  char AudioEncoder[256];
  int32_t SampleRate;
  int32_t SampleWidth;
  int32_t Channels;
  int32_t AudioBitrate;
};

// Size of the callers' text outputs (GetNVRChannels, GetPictureLen, GetNVRIPCStatus); the values
// keep at most 255 characters.
constexpr size_t kXmlTextOutSize = 256;

int GetSessionID(const char* text, std::string& id);
// -4 when USER_AUTH_RESPONSE (PICTURE) is missing or not an element, -3 without the attribute.
int GetNVRChannels(const char* text, char* out);
int GetPictureLen(const char* text, char* out);
// -1 also for a UDP stream that announces multicast without an address, or audio without a port.
int GetLiveStreamParam(const char* text, LIVE_STREAM_PARAM_t* param);
// The number of alarms (1 or more) and *items a new array (delete[]); -3 also without ALARM_ITEM.
int GetAlarmList(const char* text, ALARM_ITEM** items);
int GetAudioRTPParam(const char* text, int* rtpRecvPort, int* isAac, int* sampleRate,
                     int* bitsPerSample, int* channels, int* connectionType);
int GetXmlPosAndDataLen(const char* text, long long* pos, int* dataLen, long long defaultStart);
// Reads the first element of a message body; -2 when the body has no element.
int GetFileTransportPort(const char* body, unsigned short* port, int* type,
                         unsigned long* fileLength);
// -2 without MESSAGE_HEADER, -3 when Ipcs_stat is absent or empty.
int GetNVRIPCStatus(const char* text, char* out);

// ---------------------------------------------------------------------------------------------
// The SDK's clock: wall-clock time in whole seconds since the epoch, on which session timers
// (heartbeats, watchdogs, record segments) count.
int32_t nowtotimestamp();

namespace orv {
// Tests drive the SDK clock instead of waiting: freeze it at a value, move it on, or let it run
// again from the real time.
void SetSdkClockForTest(int32_t seconds);
void AdvanceSdkClock(int32_t seconds);
void ClearSdkClockForTest();
}  // namespace orv
