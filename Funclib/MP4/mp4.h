/* MP4 recorder: writes one H.264 video track and optionally one G.711 (PCMU/PCMA) or AAC
   (MPEG4-GENERIC) audio track into an MP4 file in one pass.

   The handle is an opaque pointer, null when there is none. One handle serves one stream session:
   video and audio may be written from two different threads, but calls for one track must not
   overlap, and ZV_MP4_Write_Close must not overlap any write on the same handle.

   Sample timing comes only from the frame rates given at opening; the time stamps passed to the
   write functions are not used. */
#ifndef ORVANTA_MP4_H
#define ORVANTA_MP4_H

#include "Funclib/AVParam.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The recorder's own lines always go to standard output; a registered function gets each of them
   as well (one line, no newline). Null removes it. */
typedef void (*ZV_MP4_LogCallBack_t)(const char* line);
void ZV_MP4_SetLogCallBack(ZV_MP4_LogCallBack_t fn);

/* Creates the file at path and writes its header boxes. Either record may be null, not both.
   video: codec "H264", width, height, frame rate, and the SPS and PPS in config (Annex B start
   codes; configLen bytes when 1..256, else the zero-padded 256 bytes). audio: codec "PCMU",
   "PCMA" or "MPEG4-GENERIC", sample rate, bits per sample, channels, frame rate, bitrate.
   Returns the handle, or null: on bad parameters, or when the file cannot be created. An existing
   file is never opened or emptied: then the result is null with errno EEXIST. */
void* ZV_MP4_OpenWrite(const char* path, NetSDK_VIDEO_PARAM* video, NetSDK_AUDIO_PARAM* audio);

/* Appends one H.264 access unit (Annex B: 3- or 4-byte start codes, any number of NAL units) as one
   video sample, stored with 4-byte NAL lengths; the caller's buffer is left as it was. A frame that
   does not begin with a start code is stored as it is. keyFrame non-zero marks a sync sample.
   Returns 1, or 0 when nothing was recorded: bad parameters, no video track, a frame that holds no
   NAL data, no memory, or a failed file write (after which every further write returns 0 and
   ZV_MP4_Write_Close keeps the file up to the last whole chunk). */
int ZV_MP4_WriteVideo(void* handle, unsigned char* data, int len, int keyFrame, double timestamp);

/* Appends one audio frame as one audio sample (AAC: its ADTS or 4-byte header removed). Returns 1,
   or 0 as for video. */
int ZV_MP4_WriteAudio(void* handle, unsigned char* data, int len, double timestamp);

/* Writes the last chunks and the movie box, closes the file and releases the handle (always, even
   on failure). Returns 1 when the whole recording is in the file; 0 for a null handle, or when a
   write failed, so that samples were dropped or the movie box is missing. */
int ZV_MP4_Write_Close(void* handle);

/* Reading is not provided: these do nothing. OpenRead, ReadMedia and SeekTime return 0
   (OpenRead: a null handle); Read_Close returns 1. */
void* ZV_MP4_OpenRead(const char* path, NetSDK_VIDEO_PARAM* video, NetSDK_AUDIO_PARAM* audio);
int ZV_MP4_ReadMedia(void* handle, unsigned char* data, int* len, int* isVideo, int* keyFrame,
                     double* timestamp);
int ZV_MP4_SeekTime(void* handle, double seconds);
int ZV_MP4_Read_Close(void* handle);

#ifdef __cplusplus
}
#endif

#endif
