/*
 * Writes each body as one self-closing tag with an attribute per line. CP2PStream wraps the text
 * in a request envelope with orv::DevRequest before it is queued or sent.
 */
#include "Funclib/DevStreamBody.h"

#include <cstdio>

namespace orv {

std::string DevStreamStartBody(int stream, int frameType, int channel) {
  char body[256];
  const char* ft = frameType ? "FrameType=\"1\"\n" : "";
  // Channel 0 counts as set: channel 0, stream 1 gives ChannelId="0" and VideoStream="1", while -1
  // leaves the ChannelId line out.
  if (channel >= 0)
    std::snprintf(body, sizeof body,
                  "<STREAM_START_PARAM\nChannelId=\"%d\"\nVideoStream=\"%d\"\nAudioEnable=\"%d\"\nUseTcp=\"1\"\n%s/>",
                  channel, stream, 1, ft);
  else
    std::snprintf(body, sizeof body, "<STREAM_START_PARAM\nVideoStream=\"%d\"\nAudioEnable=\"%d\"\nUseTcp=\"1\"\n%s/>",
                  stream, 1, ft);
  return body;
}

std::string DevStreamStopBody(int channel, long streamId) {
  char body[256];
  if (channel >= 0)
    std::snprintf(body, sizeof body, "<STREAM_STOP_PARAM\nChannelId=\"%d\"\nStreamID=\"%ld\"\nUseTcp=\"1\"\n/>", channel,
                  streamId);
  else
    std::snprintf(body, sizeof body, "<STREAM_STOP_PARAM\nStreamID=\"%ld\"\nUseTcp=\"1\"\n/>", streamId);
  return body;
}

}  // namespace orv
