/* Media description records: how a stream's video and audio are described wherever a stream is
   handed on (RTSP client to its data callback, stream objects, the recorder). The layout is fixed
   because the records cross library boundaries by pointer. */
#ifndef ORVANTA_AVPARAM_H
#define ORVANTA_AVPARAM_H

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)

typedef struct NetSDK_VIDEO_PARAM {
  char codec[256];            /* NUL-terminated, e.g. "H264" */
  int32_t width;
  int32_t height;
  int32_t reserved;           /* 0 */
  int32_t framerate;
  int32_t bitrate;
  unsigned char config[256];  /* for H.264 the parameter sets as the source gives them */
  int32_t configLen;
} NetSDK_VIDEO_PARAM;

typedef struct NetSDK_AUDIO_PARAM {
  char codec[256];            /* "PCMU", "PCMA", "MPEG4-GENERIC", ... */
  int32_t samplerate;
  int32_t bitspersample;
  int32_t channels;
  int32_t framerate;
  int32_t bitrate;
} NetSDK_AUDIO_PARAM;

typedef struct __STREAM_AV_PARAM {
  char tag[32];               /* the RTSP client writes "VelmarH264" */
  uint16_t bHaveVideo;
  uint16_t bHaveAudio;        /* 1 only for an audio stream with a known codec */
  NetSDK_VIDEO_PARAM videoParam;
  NetSDK_AUDIO_PARAM audioParam;
} __STREAM_AV_PARAM;

#pragma pack(pop)

/* Checked in C and in C++ alike: both sides of the flat interfaces must agree on the layout. */
#ifdef __cplusplus
#define ORV_AVPARAM_ASSERT(cond, text) static_assert(cond, text)
#else
#define ORV_AVPARAM_ASSERT(cond, text) _Static_assert(cond, text)
#endif
ORV_AVPARAM_ASSERT(sizeof(NetSDK_VIDEO_PARAM) == 536, "NetSDK_VIDEO_PARAM size");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_VIDEO_PARAM, width) == 256, "width offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_VIDEO_PARAM, height) == 260, "height offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_VIDEO_PARAM, reserved) == 264, "reserved offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_VIDEO_PARAM, framerate) == 268, "framerate offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_VIDEO_PARAM, bitrate) == 272, "video bitrate offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_VIDEO_PARAM, config) == 276, "config offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_VIDEO_PARAM, configLen) == 532, "configLen offset");
ORV_AVPARAM_ASSERT(sizeof(NetSDK_AUDIO_PARAM) == 276, "NetSDK_AUDIO_PARAM size");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_AUDIO_PARAM, samplerate) == 256, "samplerate offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_AUDIO_PARAM, bitspersample) == 260, "bits per sample offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_AUDIO_PARAM, channels) == 264, "channels offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_AUDIO_PARAM, framerate) == 268, "audio framerate offset");
ORV_AVPARAM_ASSERT(offsetof(NetSDK_AUDIO_PARAM, bitrate) == 272, "audio bitrate offset");
ORV_AVPARAM_ASSERT(sizeof(__STREAM_AV_PARAM) == 848, "__STREAM_AV_PARAM size");
ORV_AVPARAM_ASSERT(offsetof(__STREAM_AV_PARAM, bHaveVideo) == 32, "has-video offset");
ORV_AVPARAM_ASSERT(offsetof(__STREAM_AV_PARAM, bHaveAudio) == 34, "has-audio offset");
ORV_AVPARAM_ASSERT(offsetof(__STREAM_AV_PARAM, videoParam) == 36, "video half offset");
ORV_AVPARAM_ASSERT(offsetof(__STREAM_AV_PARAM, audioParam) == 572, "audio half offset");
ORV_AVPARAM_ASSERT(offsetof(__STREAM_AV_PARAM, videoParam.configLen) == 568, "config length offset");
ORV_AVPARAM_ASSERT(offsetof(__STREAM_AV_PARAM, audioParam.bitrate) == 844, "audio bitrate offset");
#undef ORV_AVPARAM_ASSERT

#endif
