/* Callback types, message codes and payload records of the network SDK.
   Everything here crosses the library boundary, so layouts are fixed: little-endian, 32-bit
   integers, texts NUL-terminated inside their fields. Each record carries a compile-time check of
   its size and key offsets. Plain C so that C callers can include it. */
#ifndef ORVANTA_FUNCDEFINE_H
#define ORVANTA_FUNCDEFINE_H

#include <stddef.h>
#include <stdint.h>

#include "Funclib/AVParam.h"

#ifdef __cplusplus
#define ORV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ORV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------ */
/* Message codes of the message callback.                                                      */

typedef enum KDX_MSG_CODE {
  KDX_MSG_NOTIFY_LOGIN_OK = 0x2001,             /* KDX_LOGIN_RIGHTS, 48 */
  KDX_MSG_NOTIFY_LOGIN_FAILED = 0x2002,         /* int32* error, 0; or device id text */
  KDX_MSG_NOTIFY_DEVICE_LIST = 0x2003,          /* device-list XML text */
  KDX_MSG_RSP_ADD_WATCH = 0x2004,               /* KDX_STREAM_INFO, 444 */
  KDX_MSG_RSP_PTZ_REQUEST = 0x2005,             /* int32* result, 0 */
  KDX_MSG_RSP_PTZ_ACTION = 0x2006,              /* int32* result, 0 */
  KDX_MSG_RSP_START_TALK = 0x2007,              /* KDX_TALK_INFO, 112 */
  KDX_MSG_RSP_STOP_TALK = 0x2008,               /* KDX_MSG_RESULT, 548; or int32* result, 0 */
  KDX_MSG_NOTIFY_CONFIG_CHANGED = 0x2009,       /* nothing */
  KDX_MSG_NOTIFY_ALARM = 0x200A,                /* KDX_ALARM_INFO, 176 */
  KDX_MSG_NOTIFY_EVENT = 0x200B,                /* KDX_EVENT_INFO, 168 */
  KDX_MSG_NOTIFY_P2P_INIT_FAILED = 0x200C,      /* KDX_MSG_RESULT */
  KDX_MSG_NOTIFY_P2P_INIT_OK = 0x200D,          /* KDX_MSG_RESULT, text = own peer name */
  KDX_MSG_NOTIFY_P2P_CONNECTED = 0x200E,        /* KDX_MSG_RESULT, device id only */
  KDX_MSG_NOTIFY_RECORD_STOPPED = 0x200F,       /* KDX_MSG_RESULT, device id only */
  KDX_MSG_RSP_START_ALERTOR_BIND = 0x2010,      /* KDX_MSG_RESULT, result = device's flag */
  KDX_MSG_RSP_STOP_ALERTOR_BIND = 0x2011,
  KDX_MSG_RSP_GET_ALERTOR_LIST_FAILED = 0x2012,
  KDX_MSG_RSP_GET_ALERTOR_LIST_OK = 0x2013,     /* "<DevId>%s</DevId>" + body text */
  KDX_MSG_RSP_DEL_ALERTOR_BIND = 0x2014,
  KDX_MSG_RSP_SECURITY_SET = 0x2015,
  KDX_MSG_RSP_ALERTOR_ALIAS_SET = 0x2016,
  KDX_MSG_RSP_ALERTOR_PTZ_SET = 0x2017,
  KDX_MSG_NOTIFY_ALERTOR_ALM = 0x2018,          /* text as for 0x2013 */
  KDX_MSG_RSP_ALARM_PICTURE_GET = 0x2019,       /* KDX_MSG_RESULT */
  KDX_MSG_RSP_SECURITY_GET_FAILED = 0x201A,
  KDX_MSG_RSP_SECURITY_GET_OK = 0x201B,         /* text as for 0x2013 */
  KDX_MSG_RSP_ALARM_CONFIRM = 0x201C
} KDX_MSG_CODE;

/* Message code of a configuration or control reply on the message callback: the reply's
   Msg_code cut to its low 24 bits, its Msg_flag in the high 8 bits (1020 with flag -1 gives
   0xFF0003FC, with flag 0 gives 0x3FC). */
static inline unsigned int KDX_ConfigReplyMsgCode(long code, long flag) {
  return ((unsigned int)code & 0xFFFFFFu) | ((unsigned int)flag << 24);
}

/* Reply code of the direct path's reply callback: the code unchanged for result 0, else its low
   24 bits with the result in the high 8 bits (1020 with result 3 gives 0x030003FC). */
static inline long KDX_AuxReplyCode(long code, long flag) {
  if (flag == 0) return code;
  /* A 32-bit code word, sign and all, whatever the width of long. */
  return (long)(int32_t)(((uint32_t)code & 0xFFFFFFu) | ((uint32_t)flag << 24));
}

/* ------------------------------------------------------------------------------------------ */
/* Payload records of the message callback. Producers zero-fill a record before writing it.     */

/* Video stream header, the one PC_OpenStream takes with type 0. */
typedef struct KDX_VIDEO_INFO {
  int32_t stream;              /* video stream number */
  char codec[32];              /* e.g. "H264" */
  int32_t width;
  int32_t height;
  int32_t framerate;           /* frames per second */
  int32_t framerate4;          /* frame rate x 4 */
  int32_t bitrate;
  unsigned char config[256];   /* codec configuration (parameter sets) */
  int32_t configLen;
} KDX_VIDEO_INFO;

/* Audio stream header, the one PC_OpenStream takes with type 1. */
typedef struct KDX_AUDIO_INFO {
  int32_t reserved;            /* 0 on the device paths; the player does not read it */
  char codec[32];              /* e.g. "G711" or "AAC" */
  int32_t samplerate;
  int32_t bitspersample;
  int32_t channels;
  int32_t bitrate;             /* where the source gives one, else 0 */
  int32_t framerate;           /* 8 from every producer */
} KDX_AUDIO_INFO;

/* Stream flags of KDX_STREAM_INFO. */
#define KDX_STREAM_FLAG_VIDEO 1
#define KDX_STREAM_FLAG_AUDIO 256
#define KDX_STREAM_FLAG_BOTH 257

/* Description of a live stream (0x2004). The media-server words are 0 on every other path. */
typedef struct KDX_STREAM_INFO {
  char devId[32];
  int32_t result;              /* 0 stream started, else the failure */
  int32_t mediaPort2;          /* media-server path: second media port */
  int32_t streamMode;          /* media-server path: stream mode */
  int32_t replyWord;           /* media-server path: reply word */
  int32_t replyHalf;           /* media-server path: reply half-word, widened */
  int32_t streamFlags;         /* KDX_STREAM_FLAG_* (every producer) */
  int32_t tcpMediaPort;        /* media-server path: TCP media port */
  int32_t localMediaPort;      /* media-server path: the session's local media port */
  int32_t serverAddr;          /* media-server path: the replying server's address */
  int32_t serverHandle;        /* media-server path: the server's handle for the session */
  KDX_VIDEO_INFO videoInfo;
  KDX_AUDIO_INFO audioInfo;
} KDX_STREAM_INFO;

/* Talk start result (0x2007). */
typedef struct KDX_TALK_INFO {
  char devId[32];
  int32_t result;              /* 0 accepted, -1 busy, -2 bad audio parameters, -3 audio disabled,
                                  -4 the accepting reply's parameters unreadable, else the device's */
  int32_t talkWord2;           /* media-server path only, else 0 */
  int32_t serverAddr;
  int32_t talkWord1;
  int32_t localPort;
  int32_t serverHandle;
  KDX_AUDIO_INFO audioInfo;    /* the talk audio the device expects */
} KDX_TALK_INFO;

/* Generic result of the device sessions. */
typedef struct KDX_MSG_RESULT {
  char devId[32];
  int32_t result;
  char text[512];
} KDX_MSG_RESULT;

/* Rights of a login (0x2001): eleven flags numbered 0 to 10, each 0 or 1. */
typedef struct KDX_LOGIN_RIGHTS {
  int32_t right[11];
  uint16_t value;
  uint16_t padding;
} KDX_LOGIN_RIGHTS;

/* One alarm (0x200A). */
typedef struct KDX_ALARM_INFO {
  char devId[32];
  int32_t time;                /* seconds since 1970 */
  int32_t type;                /* peer-to-peer path: the device's alarm code + 20 */
  int32_t flag;
  int32_t level;
  char data[128];
} KDX_ALARM_INFO;

/* One event (0x200B). */
typedef struct KDX_EVENT_INFO {
  char devId[32];
  int32_t word1;
  int32_t word2;
  char text[128];
} KDX_EVENT_INFO;

/* ------------------------------------------------------------------------------------------ */
/* Media frames of the media callback.                                                         */

#define KDX_MEDIA_VIDEO 0u
#define KDX_MEDIA_AUDIO 1u

#pragma pack(push, 1)
/* Given with each frame: frame flag (key frame, or the device's frame-type byte) and the
   timestamp directly behind it. */
typedef struct KDX_EXT_DATA {
  int32_t flag;
  double timestamp;
} KDX_EXT_DATA;
#pragma pack(pop)

/* Ends every video frame handed to the media callback; the player strips it. */
#define KDX_FRAME_TAIL_TAG 0x6C6D7E8Fu
typedef struct FRAME_TAIL {
  uint32_t tag;                /* KDX_FRAME_TAIL_TAG */
  uint32_t zero[2];
} FRAME_TAIL;

/* Optional frame-index block: in a video frame directly before FRAME_TAIL, in an audio frame at
   the very end. A key frame has keyframe_index == frame_index. */
#define KDX_VIDEO_FRAME_HEADER_TAG 0x1A2B3C4Du
typedef struct KDX_VIDEO_FRAME_HEADER {
  uint32_t tag;                /* KDX_VIDEO_FRAME_HEADER_TAG */
  uint32_t reserved;           /* 0 when the SDK writes it */
  uint32_t frame_index;
  uint32_t keyframe_index;
} KDX_VIDEO_FRAME_HEADER;

/* One talk-back packet, passed by value to FC_InputAudioData. The audio pointer has the native
   width; the bytes belong to the caller for the duration of the call. */
typedef struct KDX_AudioData {
  uint32_t length;             /* bytes of encoded audio */
  uint32_t timestamp;
  uint16_t seq16;              /* sequence number, low 16 bits */
  uint16_t padding;
  uint32_t seq32;              /* sequence number */
  unsigned char* data;         /* G.711 mu-law bytes */
} KDX_AudioData;

/* ------------------------------------------------------------------------------------------ */
/* Callbacks of the cloud, VMS and media-server paths. Return values are ignored; data is valid  */
/* only during the call.                                                                        */

typedef int (*MsgRspCallBack_t)(unsigned int msg, char* data, unsigned int len);
typedef int (*MediaRecvCallBack_t)(char* devId, unsigned int type, unsigned char* data,
                                   unsigned int len, KDX_EXT_DATA* ext);

/* ------------------------------------------------------------------------------------------ */
/* Direct device path.                                                                          */

#pragma pack(push, 4)
/* Handed to the frame and voice callbacks; the user value has the native pointer width. */
typedef struct FRAME_EXTDATA {
  int32_t bIsKey;              /* live: 1 key frame; playback: the pack's frame-type byte; 0 header */
  double timestamp;
  void* pUserData;             /* the user value of the callback being called */
} FRAME_EXTDATA;

/* Viewing request of SDK_RealPlay / FC_RealPlay. */
typedef struct USRE_VIDEOINFO {
  int32_t nRtspPort;           /* the device's RTSP port */
  int32_t nTransport;          /* 1 = RTP inside the RTSP TCP connection */
  int32_t nStreamSel;          /* high 16 bits 1: H.264, low 16 bits: its variant */
  void* pUserData;             /* comes back as FRAME_EXTDATA.pUserData */
} USRE_VIDEOINFO;
#pragma pack(pop)

typedef long (*StatusEventCallBack_t)(long handle, long status, char* text, void* user);
typedef long (*AuxResponseCallBack_t)(long handle, long code, char* body, void* user);
typedef long (*SerialDataCallBack_t)(long handle, char* data, unsigned long len, void* user);
typedef long (*RealDataCallBack_t)(long handle, unsigned long type, unsigned char* data,
                                   unsigned long len, FRAME_EXTDATA* ext);
typedef long (*PlayActionEventCallBack_t)(long handle, long code, long flag, char* text, void* user);
typedef long (*VoiceDataCallBack_t)(long handle, char* data, unsigned long len, unsigned char flag,
                                    FRAME_EXTDATA* ext);

/* Data types of RealDataCallBack_t. */
#define SDK_DATA_VIDEO 0ul
#define SDK_DATA_AUDIO 1ul
#define SDK_DATA_AV_PARAM 2ul        /* __STREAM_AV_PARAM describing both streams */
#define SDK_DATA_AV_PARAM_VIDEO 3ul  /* recorder playback: __STREAM_AV_PARAM with video only */
#define SDK_DATA_AV_PARAM_AUDIO 4ul  /* recorder playback: __STREAM_AV_PARAM with audio only */

/* Device status codes of StatusEventCallBack_t and their texts (%s the device address text). */
#define SDK_STATUS_CONNECT_OK 1
#define SDK_STATUS_CONNECT_FAILED 2
#define SDK_STATUS_AUTH_OK 4
#define SDK_STATUS_AUTH_FAILED 5
#define SDK_STATUS_TALK_STARTED 6
#define SDK_STATUS_TALK_START_FAILED 7
#define SDK_STATUS_TALK_STOPPED 8
#define SDK_STATUS_TALK_STOP_FAILED 9
#define SDK_STATUS_UPLOAD_DONE 14
#define SDK_STATUS_UPLOAD_FAILED 15
#define SDK_STATUS_DOWNLOAD_DONE 16
#define SDK_STATUS_DOWNLOAD_FAILED 17
#define SDK_STATUS_ALARM_ITEM 23       /* text is one 168-byte ALARM_ITEM */
#define SDK_STATUS_TALK_BUSY 35
#define SDK_STATUS_TALK_BAD_PARAM 36
#define SDK_STATUS_TALK_DISABLED 37
#define SDK_STATUS_NVR_CHANNELS 50
#define SDK_STATUS_UPLOAD_PROGRESS 54
#define SDK_STATUS_DOWNLOAD_PROGRESS 55

#define SDK_STATUS_TEXT_CONNECT_OK "device[%s] connect socket OK!"
#define SDK_STATUS_TEXT_CONNECT_FAILED "device[%s] connect socket failed!"
#define SDK_STATUS_TEXT_AUTH_OK "authentication success."
#define SDK_STATUS_TEXT_AUTH_FAILED "authentication failed."
#define SDK_STATUS_TEXT_AUTH_NO_RESPONSE "[%s] login failed, not get auth response 5 times."
#define SDK_STATUS_TEXT_TALK_STARTED \
  "Dev=%s StartAudio OK, recv port=%d, audiotype=%d, samplerate=%d, bits=%d, channels=%d,use same port=%d"
#define SDK_STATUS_TEXT_TALK_PARAM_ERROR "Dev=%s start audio failed,get audio param error!"
#define SDK_STATUS_TEXT_TALK_STOPPED "Dev=%s Stop audio OK!"
#define SDK_STATUS_TEXT_TALK_STOP_FAILED "Dev=%s Stop audio failed,code=%d!"
#define SDK_STATUS_TEXT_UPLOAD_SEND_FAILED "send upload file failed."
#define SDK_STATUS_TEXT_TALK_BUSY "Dev=%s StartAudio not allowed,for device is busy!"
#define SDK_STATUS_TEXT_TALK_BAD_PARAM "Dev=%s StartAudio not allowed for audio param error!"
#define SDK_STATUS_TEXT_TALK_DISABLED "Dev=%s StartAudio not allow for device's audio disabled!"
#define SDK_STATUS_TEXT_UPLOAD_PROGRESS "<upload start=\"%d\" filesize=\"%d\" filename=\"%s\" />"
#define SDK_STATUS_TEXT_DOWNLOAD_PROGRESS \
  "<RESPONSE_PARAM start=\"%d\" filesize=\"%d\" \nLocalFileName=\"%s\" RemoteFileName=\"%s\" />"

/* One alarm of a device's alarm report (status 23). An Alarm_code of 24 carries serial data. */
typedef struct ALARM_ITEM {
  int32_t Year;
  int32_t Month;               /* 1 to 12 */
  int32_t Day;
  int32_t WDay;
  int32_t Hour;
  int32_t Minute;
  int32_t Second;
  int32_t Alarm_code;
  int32_t Alarm_flag;
  int32_t Alarm_level;
  char Alarm_data[128];        /* at most 127 characters and a NUL */
} ALARM_ITEM;


/* ------------------------------------------------------------------------------------------ */
/* LAN search: one device found on the local network, as it crosses FC_GetIPCInfo,             */
/* FC_ModifyIPC, FC_RestoreIPC and the search callback. Texts hold at most their size less one. */

typedef struct NetSDK_UserAccount {
  char Username[40];
  char Password[40];
  char Group[32];
  char Status[8];
} NetSDK_UserAccount;

typedef struct NetSDK_UserConfig {
  int32_t Count;                         /* 0 to 20; the accounts behind it are zero */
  NetSDK_UserAccount Accounts[20];
} NetSDK_UserConfig;

typedef struct NetSDK_StreamAccessConfig {
  int32_t Auth;
  int32_t VideoPort;
  int32_t RTPOverRTSP;
  int32_t PTZPort;
  int32_t WEBPort;
} NetSDK_StreamAccessConfig;

typedef struct NetSDK_LANConfig {
  char MacAddress[256];
  int32_t DHCP;
  char IPAddress[256];                   /* dotted IPv4 */
  char Netmask[256];
  char Gateway[256];
  char DNS1[256];
  char DNS2[256];
} NetSDK_LANConfig;

typedef struct NetSDK_IPC_ENTRY {
  char SerialNumber[32];                 /* the key of the search list */
  char DeviceType[128];
  NetSDK_UserConfig UserConfig;
  NetSDK_StreamAccessConfig StreamAccessConfig;
  NetSDK_LANConfig LANConfig;
} NetSDK_IPC_ENTRY;

/* code 1: a new device at index; code 2: a known device whose record changed. entry is valid
   during the call only; called on the search thread. */
typedef long (*SearchStatusCallBack_t)(long code, long index, NetSDK_IPC_ENTRY* entry, void* user);

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------------------------------------------ */
/* Layout checks.                                                                               */

ORV_STATIC_ASSERT(sizeof(KDX_VIDEO_INFO) == 316, "KDX_VIDEO_INFO size");
ORV_STATIC_ASSERT(offsetof(KDX_VIDEO_INFO, codec) == 4, "KDX_VIDEO_INFO codec");
ORV_STATIC_ASSERT(offsetof(KDX_VIDEO_INFO, width) == 36, "KDX_VIDEO_INFO width");
ORV_STATIC_ASSERT(offsetof(KDX_VIDEO_INFO, framerate4) == 48, "KDX_VIDEO_INFO framerate4");
ORV_STATIC_ASSERT(offsetof(KDX_VIDEO_INFO, config) == 56, "KDX_VIDEO_INFO config");
ORV_STATIC_ASSERT(offsetof(KDX_VIDEO_INFO, configLen) == 312, "KDX_VIDEO_INFO configLen");

ORV_STATIC_ASSERT(sizeof(KDX_AUDIO_INFO) == 56, "KDX_AUDIO_INFO size");
ORV_STATIC_ASSERT(offsetof(KDX_AUDIO_INFO, codec) == 4, "KDX_AUDIO_INFO codec");
ORV_STATIC_ASSERT(offsetof(KDX_AUDIO_INFO, samplerate) == 36, "KDX_AUDIO_INFO samplerate");
ORV_STATIC_ASSERT(offsetof(KDX_AUDIO_INFO, bitrate) == 48, "KDX_AUDIO_INFO bitrate");
ORV_STATIC_ASSERT(offsetof(KDX_AUDIO_INFO, framerate) == 52, "KDX_AUDIO_INFO framerate");

ORV_STATIC_ASSERT(sizeof(KDX_STREAM_INFO) == 444, "KDX_STREAM_INFO size");
ORV_STATIC_ASSERT(offsetof(KDX_STREAM_INFO, result) == 32, "KDX_STREAM_INFO result");
ORV_STATIC_ASSERT(offsetof(KDX_STREAM_INFO, mediaPort2) == 36, "KDX_STREAM_INFO mediaPort2");
ORV_STATIC_ASSERT(offsetof(KDX_STREAM_INFO, streamFlags) == 52, "KDX_STREAM_INFO flags");
ORV_STATIC_ASSERT(offsetof(KDX_STREAM_INFO, tcpMediaPort) == 56, "KDX_STREAM_INFO tcpMediaPort");
ORV_STATIC_ASSERT(offsetof(KDX_STREAM_INFO, serverHandle) == 68, "KDX_STREAM_INFO serverHandle");
ORV_STATIC_ASSERT(offsetof(KDX_STREAM_INFO, videoInfo) == 72, "KDX_STREAM_INFO video info");
ORV_STATIC_ASSERT(offsetof(KDX_STREAM_INFO, audioInfo) == 388, "KDX_STREAM_INFO audio info");

ORV_STATIC_ASSERT(sizeof(KDX_TALK_INFO) == 112, "KDX_TALK_INFO size");
ORV_STATIC_ASSERT(offsetof(KDX_TALK_INFO, result) == 32, "KDX_TALK_INFO result");
ORV_STATIC_ASSERT(offsetof(KDX_TALK_INFO, talkWord2) == 36, "KDX_TALK_INFO words");
ORV_STATIC_ASSERT(offsetof(KDX_TALK_INFO, serverHandle) == 52, "KDX_TALK_INFO serverHandle");
ORV_STATIC_ASSERT(offsetof(KDX_TALK_INFO, audioInfo) == 56, "KDX_TALK_INFO audio info");

ORV_STATIC_ASSERT(sizeof(KDX_MSG_RESULT) == 548, "KDX_MSG_RESULT size");
ORV_STATIC_ASSERT(offsetof(KDX_MSG_RESULT, result) == 32, "KDX_MSG_RESULT result");
ORV_STATIC_ASSERT(offsetof(KDX_MSG_RESULT, text) == 36, "KDX_MSG_RESULT text");

ORV_STATIC_ASSERT(sizeof(KDX_LOGIN_RIGHTS) == 48, "KDX_LOGIN_RIGHTS size");
ORV_STATIC_ASSERT(offsetof(KDX_LOGIN_RIGHTS, value) == 44, "KDX_LOGIN_RIGHTS value");

ORV_STATIC_ASSERT(sizeof(KDX_ALARM_INFO) == 176, "KDX_ALARM_INFO size");
ORV_STATIC_ASSERT(offsetof(KDX_ALARM_INFO, time) == 32, "KDX_ALARM_INFO time");
ORV_STATIC_ASSERT(offsetof(KDX_ALARM_INFO, level) == 44, "KDX_ALARM_INFO level");
ORV_STATIC_ASSERT(offsetof(KDX_ALARM_INFO, data) == 48, "KDX_ALARM_INFO data");

ORV_STATIC_ASSERT(sizeof(KDX_EVENT_INFO) == 168, "KDX_EVENT_INFO size");
ORV_STATIC_ASSERT(offsetof(KDX_EVENT_INFO, word2) == 36, "KDX_EVENT_INFO word2");
ORV_STATIC_ASSERT(offsetof(KDX_EVENT_INFO, text) == 40, "KDX_EVENT_INFO text");

ORV_STATIC_ASSERT(sizeof(KDX_EXT_DATA) == 12, "KDX_EXT_DATA size");
ORV_STATIC_ASSERT(offsetof(KDX_EXT_DATA, timestamp) == 4, "KDX_EXT_DATA timestamp");

ORV_STATIC_ASSERT(sizeof(FRAME_TAIL) == 12, "FRAME_TAIL size");

ORV_STATIC_ASSERT(sizeof(KDX_VIDEO_FRAME_HEADER) == 16, "KDX_VIDEO_FRAME_HEADER size");
ORV_STATIC_ASSERT(offsetof(KDX_VIDEO_FRAME_HEADER, frame_index) == 8, "frame_index offset");
ORV_STATIC_ASSERT(offsetof(KDX_VIDEO_FRAME_HEADER, keyframe_index) == 12, "keyframe_index offset");

/* Native pointer width: 16/20 bytes for 32/64-bit pointers, the fixed fields unmoved. */
ORV_STATIC_ASSERT(sizeof(KDX_AudioData) == (sizeof(void*) == 8 ? 24 : 20), "KDX_AudioData size");
ORV_STATIC_ASSERT(offsetof(KDX_AudioData, seq16) == 8, "KDX_AudioData seq16");
ORV_STATIC_ASSERT(offsetof(KDX_AudioData, seq32) == 12, "KDX_AudioData seq32");
ORV_STATIC_ASSERT(offsetof(KDX_AudioData, data) == 16, "KDX_AudioData data");

ORV_STATIC_ASSERT(sizeof(FRAME_EXTDATA) == 12 + sizeof(void*), "FRAME_EXTDATA size");
ORV_STATIC_ASSERT(offsetof(FRAME_EXTDATA, timestamp) == 4, "FRAME_EXTDATA timestamp");
ORV_STATIC_ASSERT(offsetof(FRAME_EXTDATA, pUserData) == 12, "FRAME_EXTDATA user value");

ORV_STATIC_ASSERT(sizeof(USRE_VIDEOINFO) == 12 + sizeof(void*), "USRE_VIDEOINFO size");
ORV_STATIC_ASSERT(offsetof(USRE_VIDEOINFO, nStreamSel) == 8, "USRE_VIDEOINFO selector");
ORV_STATIC_ASSERT(offsetof(USRE_VIDEOINFO, pUserData) == 12, "USRE_VIDEOINFO user value");

ORV_STATIC_ASSERT(sizeof(ALARM_ITEM) == 168, "ALARM_ITEM size");
ORV_STATIC_ASSERT(offsetof(ALARM_ITEM, Alarm_code) == 28, "ALARM_ITEM Alarm_code");
ORV_STATIC_ASSERT(offsetof(ALARM_ITEM, Alarm_data) == 40, "ALARM_ITEM Alarm_data");

ORV_STATIC_ASSERT(sizeof(NetSDK_UserAccount) == 120, "NetSDK_UserAccount size");
ORV_STATIC_ASSERT(offsetof(NetSDK_UserAccount, Group) == 80, "NetSDK_UserAccount Group");
ORV_STATIC_ASSERT(offsetof(NetSDK_UserAccount, Status) == 112, "NetSDK_UserAccount Status");
ORV_STATIC_ASSERT(sizeof(NetSDK_UserConfig) == 2404, "NetSDK_UserConfig size");
ORV_STATIC_ASSERT(sizeof(NetSDK_StreamAccessConfig) == 20, "NetSDK_StreamAccessConfig size");
ORV_STATIC_ASSERT(sizeof(NetSDK_LANConfig) == 1540, "NetSDK_LANConfig size");
ORV_STATIC_ASSERT(offsetof(NetSDK_LANConfig, DHCP) == 256, "NetSDK_LANConfig DHCP");
ORV_STATIC_ASSERT(offsetof(NetSDK_LANConfig, IPAddress) == 260, "NetSDK_LANConfig IPAddress");
ORV_STATIC_ASSERT(offsetof(NetSDK_LANConfig, DNS2) == 1284, "NetSDK_LANConfig DNS2");
ORV_STATIC_ASSERT(sizeof(NetSDK_IPC_ENTRY) == 4124, "NetSDK_IPC_ENTRY size");
ORV_STATIC_ASSERT(offsetof(NetSDK_IPC_ENTRY, DeviceType) == 32, "NetSDK_IPC_ENTRY DeviceType");
ORV_STATIC_ASSERT(offsetof(NetSDK_IPC_ENTRY, UserConfig) == 160, "NetSDK_IPC_ENTRY UserConfig");
ORV_STATIC_ASSERT(offsetof(NetSDK_IPC_ENTRY, StreamAccessConfig) == 2564, "NetSDK_IPC_ENTRY stream");
ORV_STATIC_ASSERT(offsetof(NetSDK_IPC_ENTRY, LANConfig) == 2584, "NetSDK_IPC_ENTRY LANConfig");

#endif
