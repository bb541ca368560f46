/* A caller written in C: the interface header must compile as C and link without C++ names. */
#include <string.h>

#include "Funclib/MP4/mp4.h"

size_t orv_c_stream_param_size(void) { return sizeof(__STREAM_AV_PARAM); }

/* Records three 160-byte µ-law frames into path; returns the close result, or -1 when the open or
   a write fails. */
int orv_c_record_mulaw(const char* path) {
  NetSDK_AUDIO_PARAM a;
  unsigned char frame[160];
  void* h;
  int i;
  memset(&a, 0, sizeof a);
  strcpy(a.codec, "PCMU");
  a.samplerate = 8000;
  a.bitspersample = 8;
  a.channels = 1;
  a.framerate = 50;
  h = ZV_MP4_OpenWrite(path, NULL, &a);
  if (!h) return -1;
  for (i = 0; i < 3; ++i) {
    memset(frame, 0x55 + i, sizeof frame);
    if (ZV_MP4_WriteAudio(h, frame, (int)sizeof frame, 0.02 * i) != 1) {
      ZV_MP4_Write_Close(h);
      return -1;
    }
  }
  return ZV_MP4_Write_Close(h);
}
