/* Playback library: play ports that decode H.264 video and G.711 mu-law audio frames on threads of
   their own and hand the pictures and sound to a decode callback. */
#ifndef ORVANTA_PLAYCTRL_H
#define ORVANTA_PLAYCTRL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handed with every decoded picture or block of sound; rewritten before each call. */
typedef struct FRAME_INFO {
  int32_t nWidth;        /* picture width in pixels; 0 for sound */
  int32_t nHeight;       /* picture height in pixels; 0 for sound */
  int32_t nStamp;        /* the frame's 32-bit timestamp as given with it (bit pattern kept) */
  int32_t nKeyFlag;      /* video: 1 for a key frame; sound: 1 */
  int32_t nFrameRate;    /* video: 25; sound: the stream header's frame-rate word */
  int32_t nStreamType;   /* 1 video, 0 sound */
  int32_t nYStride;      /* line strides of the picture's planes; 0 for sound */
  int32_t nVStride;
  int32_t nUStride;
  int32_t nFourthStride;
} FRAME_INFO;

/* A picture is (16-byte head: int32 strides Y, U, V, fourth) then the Y, V and U planes, packed at
   the strides in the head (chroma planes are (height + 1) / 2 rows). Sound is signed 16-bit
   samples in host order. The buffers are valid during the call only; they are the callback's to
   use meanwhile (writing into them spoils no later picture). */
typedef int (*DecCallBack_t)(int nPort, char* pBuf, int nSize, FRAME_INFO* pFrameInfo, void* pUser);

/* Return codes besides 0 and the port numbers 1 to 500. */
#define PC_E_NOT_INIT (-1)          /* also: no free port, port not handed out, conversion refused */
#define PC_E_NO_PLAYER (-11)        /* also: null stream header */
#define PC_E_BAD_AUDIO_NAME (-21)   /* also: no player (PC_SetDecCallBack), frame without its tail */
#define PC_E_BAD_AUDIO_PARAM (-22)  /* also: no video decoder for a video frame */
#define PC_E_NO_AUDIO_DEC (-23)
#define PC_E_BAD_VIDEO_NAME (-25)
#define PC_E_BAD_VIDEO_PARAM (-26)
#define PC_E_SETUP_FAILED (-28)
#define PC_E_THREAD (-31)
#define PC_E_NOT_OPEN (-32)
#define PC_E_FULL (-33)
/* PC_InputVideoData: the stream's pictures are larger than MAX_PICTURE_PIXELS and are not
   decoded. While so, a frame that is not a key frame is dropped; a key frame is still queued (it
   may bring a smaller picture) and returns this code too. */
#define PC_E_TOO_LARGE (-34)
#define PC_E_NO_OUTPUT (-40)        /* no video view or audio output to play into */

int PC_Init(void);
int PC_Free(void);
int PC_GetProt(void);
int PC_FreeProt(int nPort);
int PC_SetDecCallBack(int nPort, DecCallBack_t pCallBack, void* pUser);
/* nType 0: a 316-byte KDX_VIDEO_INFO; otherwise a 56-byte KDX_AUDIO_INFO. nDepth: frames the
   ring holds, 0 for the default. */
int PC_OpenStream(int nPort, char* pHeader, int nLength, int nType, int nDepth);
/* One video frame ending in the 12-byte FRAME_TAIL. */
int PC_InputVideoData(int nPort, char* pData, int nLength, int nKeyFlag, unsigned int nTimeStamp);
int PC_InputAudioData(int nPort, char* pData, int nLength, unsigned int nTimeStamp);
/* hView: the host view to draw into, or NULL to hand every picture to the decode callback. */
int PC_Play(int nPort, void* hView);
int PC_SnapShot(int nPort, const char* pSavePath);
int PC_Stop(int nPort);
int PC_PlaySound(int nPort);
int PC_StopSound(void);
int PC_YUV2RGB(int nWidth, int nHeight, char* pSrc, char* pDst, int nBits);
/* length: input size in bytes; writes length / 2 codes as bytes into out. */
int PC_G711Encode(short* out, short* in, short length);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(FRAME_INFO) == 40, "FRAME_INFO is ten 32-bit words");
#else
_Static_assert(sizeof(FRAME_INFO) == 40, "FRAME_INFO is ten 32-bit words");
#endif

#endif
