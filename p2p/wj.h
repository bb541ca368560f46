/* The peer-to-peer kit's function interface: instances that log in to a
 * rendezvous server and keep up to 32 sessions each to remote peers, carrying
 * messages at four priorities. Every call may come from any thread; calls on one
 * instance must not overlap its wjCleanup. */
#ifndef ORVANTA_P2P_WJ_H
#define ORVANTA_P2P_WJ_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results: 0 or a byte count is success. */
#define WJ_ERROR_INIT (-1)       /* not (or no longer) initialised; a wjEvent woken by wjCleanup */
#define WJ_ERROR_BADSESS (-2)    /* wjWrite/wjRead: the session id names no live slot */
#define WJ_ERROR_BADPARAM (-3)   /* bad argument or unknown instance handle */
#define WJ_ERROR_BUSY (-4)       /* wjWrite: that priority's send queue is full */
#define WJ_ERROR_NODATA (-5)     /* wjRead: no complete message waits */
#define WJ_ERROR_BUFSIZE (-6)    /* wjRead: the buffer is smaller than the next message */
#define WJ_ERROR_TIMEOUT (-7)    /* wjEvent waited longer than its time-out */
#define WJ_ERROR_REFUSED (-8)    /* the session's data object refused */
#define WJ_ERROR_OFFLINE (-9)    /* not logged in to the server, or no node */
#define WJ_ERROR_NOSESS (-10)    /* wjOpen: all 32 session slots are in use */
#define WJ_ERROR_NOTCONN (-11)   /* the session is not connected, or its peer is gone */
#define WJ_ERROR_NOINST (-12)    /* wjInitialize: all 64 instance slots are in use */
#define WJ_ERROR_SYSTEM (-127)   /* lock, allocation or thread failure; any other node result */

/* Events of wjEvent. */
#define WJ_EVENT_CONNECT 1   /* the session's data object is in step with the peer: data may flow */
#define WJ_EVENT_CLOSE 2     /* the session was closed (by the peer, idle time or a lost data object) */
#define WJ_EVENT_WRITE 3     /* the session can take data at the reported priority */
#define WJ_EVENT_READ 4      /* a complete message waits at the reported priority */
#define WJ_EVENT_OFFLINE 5   /* the session's peer went offline */
#define WJ_EVENT_INFO 6      /* connection information of the session (or, for 0, the instance) changed */
#define WJ_EVENT_LOGIN 16    /* the instance logged in to the server */
#define WJ_EVENT_LOGOUT 17   /* the instance left the server */

/* Modes of wjInitialize. */
#define WJ_MODE_CLIENT 0   /* opens sessions to cameras */
#define WJ_MODE_CAMERA 1   /* accepts sessions */

/* Optional settings of wjInitialize; 0 keeps the default. The kit reads these
 * six words; a caller may pass a longer record. */
typedef struct tagWJ_INIT_CFG_S {
  unsigned int uQueueSize[4]; /* send queue size of priority 0-3: 128, 128, 256, 256 */
  unsigned int uOpenTimeout;  /* client session open time-out in seconds: 10 */
  unsigned int uSockValue;    /* socket value of the node configuration: 6 */
} tagWJ_INIT_CFG_S;

/* Connection information of a session, or of the instance for session 0. */
typedef struct tagWJ_INFO_S {
  char szName[128];     /* peer object name; own object name for session 0 */
  char szAddr[64];      /* remote address; own local address for session 0 */
  char szAddr2[64];     /* private remote address; own tunnel address for session 0 */
  unsigned int uThrough; /* path code, 65535 without a path, 0 before any information */
} tagWJ_INFO_S;

/* The host's log sink: one line at a time, from the kit's threads. */
typedef void (*WJ_LOG_PROC)(unsigned int uLevel, const char* lpszLine);

int wjInitialize(unsigned int* puInstID, unsigned int uMode, const char* lpszUser, const char* lpszPass,
                 const char* lpszSvrAddr, const char* lpszRelayList, tagWJ_INIT_CFG_S* pInitCfg,
                 WJ_LOG_PROC pfnLogOut);
int wjCleanup(unsigned int uInstID);
int wjLevel(unsigned int uLevel, unsigned int bEnable);
int wjSelf(unsigned int uInstID, char* lpszSelf, unsigned int uSize);
int wjEvent(unsigned int uInstID, unsigned int* puSessID, unsigned int* puEvent, unsigned int* puPrio,
            unsigned int uTimeout);
int wjOpen(unsigned int uInstID, const char* lpszCameraID, unsigned int* puSessID);
int wjWrite(unsigned int uInstID, unsigned int uSessID, const void* lpData, unsigned int uDataLen,
            unsigned int uPriority);
int wjRead(unsigned int uInstID, unsigned int uSessID, void* lpBuf, unsigned int uBufLen, unsigned int* puPrio);
int wjInfo(unsigned int uInstID, unsigned int uSessID, tagWJ_INFO_S* pInfo);
int wjPend(unsigned int uInstID, unsigned int uSessID, unsigned int uPriority);
void wjClose(unsigned int uInstID, unsigned int uSessID);
char* wjVersion(char* lpszVer, unsigned int uSize);

/* The monitor's own log lines: dated, handed to the host's sink when bit `level`
 * of the mask that wjLevel sets is on. */
void dprintf_level(unsigned int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Inside the host's sink, while it is called for a line of the kit's log (wjLogOut), the level
 * that line was written at (0 to 3): the sink itself is handed 0 for every such line. For a
 * monitor line (dprintf_level), whose level is the sink's own argument, and outside the sink:
 * WJ_LOG_LEVEL_NONE. */
#define WJ_LOG_LEVEL_NONE 0xFFFFFFFFu
unsigned int wjLogLineLevel(void);

#ifdef __cplusplus
}
static_assert(sizeof(tagWJ_INIT_CFG_S) == 24, "tagWJ_INIT_CFG_S is six words");
static_assert(sizeof(tagWJ_INFO_S) == 260, "tagWJ_INFO_S is 260 bytes");
static_assert(__builtin_offsetof(tagWJ_INFO_S, uThrough) == 256, "path code at 256");
#endif

#endif /* ORVANTA_P2P_WJ_H */
