/* RTSP client: plays one rtsp:// URL per session (RTSP 1.0 with Digest authentication, SDP,
   RTP over UDP or interleaved in the RTSP TCP connection, RTCP receiver reports and BYE) and hands
   whole H.264 access units, audio packets and the stream description to the caller's callbacks. */
#ifndef ORVANTA_RTSPCLIENT_H
#define ORVANTA_RTSPCLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "Funclib/FuncDefine.h" /* __STREAM_AV_PARAM, FRAME_EXTDATA, RealDataCallBack_t */

#ifdef __cplusplus
extern "C" {
#endif

/* Data types of RtspDataCallBack_t. */
#define RTSP_DATA_VIDEO 0   /* one video access unit, Annex-B start codes 00 00 00 01 */
#define RTSP_DATA_AUDIO 1   /* one audio packet, the RTP payload as received */
#define RTSP_DATA_AVPARAM 2 /* the stream description, a __STREAM_AV_PARAM of 848 bytes */

/* Realplay event codes (the code argument of RtspEventCallBack_t). */
#define RTSP_EVENT_CONNECTED 0      /* the TCP connection to the server stands */
#define RTSP_EVENT_CONNECT_FAIL 1   /* the TCP connection failed */
#define RTSP_EVENT_PLAYING 2        /* the request sequence succeeded */
#define RTSP_EVENT_CMD_FAIL 3       /* the request sequence failed (also: credentials refused) */
#define RTSP_EVENT_NO_DATA 4        /* nothing arrived within the no-data time-out */
#define RTSP_EVENT_DISCONNECTED 5   /* connection lost, or the session stopped */
#define RTSP_EVENT_THREAD_END 6     /* the stream thread has ended */


/* ext points to a FRAME_EXTDATA: key-frame flag, the frame's RTP timestamp, the user value. */
typedef long (*RtspDataCallBack_t)(long handle, unsigned long type, char* data, unsigned long len,
                                   void* ext);
typedef int (*RtspEventCallBack_t)(unsigned int handle, unsigned int code, const unsigned char* data,
                                   int len, void* user);
typedef void (*LogCallBack_t)(const char* line);

/* The parameter block of realplay; the texts need to live only for the call. */
typedef struct realplay_param_ {
  char* url;               /* "rtsp://[user:pass@]host[:port]/path" */
  char* user;              /* may be empty for a camera without authentication */
  char* password;          /* may be empty */
  uint32_t substream;      /* 0: main-stream pool slot; else sub-stream slot */
  uint32_t transport;      /* 1: interleaved in the RTSP TCP connection; else UDP */
  uint32_t rtpportbase;    /* UDP only: local ports base .. base+3; required unless transport 1 */
  uint32_t reconnect;      /* non-zero: reconnect after a failure */
  uint32_t nodatatimeout;  /* seconds of silence while playing before the session counts as lost */
  uint32_t reconnectdelay; /* seconds before a new connection attempt */
  RtspEventCallBack_t eventcb;
  RtspDataCallBack_t datacb;
  void* user_data;
} realplay_param_;

/* The watch request of the direct device session. */
typedef struct RtspParam {
  char url[1024];
  char user[256];
  char password[256];
  int32_t substream;
  int32_t transport; /* 1 = TCP */
  int32_t reconnect;
} RtspParam;

/* The watch request of the SDK's stream objects: RtspParam's fields, then the frame callback. */
typedef struct __RtspParam {
  char url[1024];
  char user[256];
  char password[256];
  int32_t substream;
  int32_t transport;
  int32_t reconnect;
  RealDataCallBack_t fRealDataCallBack;
  void* pUserData;
} __RtspParam;

/* Frame pool for the given channel count (1..64; other values keep the last valid count, 16 at
   first). 1 on success, also when the pool exists; -1 when memory cannot be had. */
int rtspclientinit(int channels);
void rtspclientdeinit(void);

/* Starts a session; its handle, or 0. */
long realplay(realplay_param_* p);
/* Stops a session, waits for its threads and frees it: 1, or -1 for a null handle. */
int stopplay(long handle);

/* The client's one log sink (replacing the earlier one); null silences the client. Lines that
   reach it never carry a password, a Digest response or URL credentials. */
void setlogcallback(LogCallBack_t fn);

/* Session flags that nothing in the client reads, and a diagnostic print of one session. */
int rtspsavestream(long handle);
int rtspstopsavestream(long handle);
int rtspprttime(long handle, int flag);
void showhandle(long handle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(RtspParam) == 1548, "RtspParam size");
#endif

#endif
