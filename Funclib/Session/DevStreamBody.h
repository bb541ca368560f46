// The live-stream request texts a device takes, the same over the kit and over a direct connection.
#pragma once

#include <string>

namespace orv {

// "<STREAM_START_PARAM ...>": the channel only where one is set (>= 0), FrameType only when asked.
std::string DevStreamStartBody(int stream, int frameType, int channel);
// "<STREAM_STOP_PARAM ...>" for the stream of the current description.
std::string DevStreamStopBody(int channel, long streamId);

}  // namespace orv
