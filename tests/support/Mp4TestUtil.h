// Helpers of the recorder tests: fixtures made by the ffmpeg CLI, an access-unit splitter written
// here (not the recorder's), a small box walker, and runners for ffprobe and ffmpeg.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Funclib/AVParam.h"
#include "tests/support/Files.h"

namespace mp4test {

using Bytes = std::vector<uint8_t>;

struct CmdResult {
  int exitCode = -1;
  std::string out, err;
};
// Runs a shell command line (all parts chosen by the test), capturing both outputs.
CmdResult Run(const std::string& cmd);
bool HaveFfmpeg();

using orvtest::ReadFile;
using orvtest::TempDir;
using orvtest::WriteFile;

// Fixtures, made once per build tree and kept in ORV_BINARY_DIR/tests/mp4/fixtures.
std::string H264Fixture(int width, int height, int fps, int slices, int seconds);
std::string AudioFixture(const std::string& kind, int rate, int seconds);  // "mulaw", "alaw", "adts"

// Start-code forms of a whole Annex B stream.
Bytes ToThreeByteStartCodes(const Bytes& in);
Bytes ToFourByteStartCodes(const Bytes& in);

// NAL units of an Annex B stream (unit bytes without start codes or trailing zeros).
std::vector<Bytes> SplitNals(const Bytes& stream);

struct AccessUnit {
  Bytes annexB;              // as the source wrote it, start codes included
  std::vector<Bytes> nals;   // its units
  bool key = false;          // holds an IDR slice
};
std::vector<AccessUnit> SplitAccessUnits(const Bytes& stream);
// The sample bytes an access unit must become: each unit behind its 4-byte big-endian length.
Bytes LengthPrefixed(const std::vector<Bytes>& nals);
// ADTS frames of an AAC stream, headers included.
std::vector<Bytes> SplitAdts(const Bytes& stream);

NetSDK_VIDEO_PARAM VideoParam(int width, int height, int fps, const Bytes& config, int configLen);
NetSDK_AUDIO_PARAM AudioParam(const char* codec, int rate, int bits, int channels, int fps, int bitrate);

// Box walker over a whole file.
struct Box {
  std::string type;
  size_t offset = 0, size = 0, header = 8;
  std::vector<Box> children;
  size_t payload() const { return offset + header; }
};
std::vector<Box> ParseBoxes(const Bytes& file);
// Path like "moov/trak/mdia/minf/stbl/stsz"; index picks the n-th match of the first "trak".
const Box* FindBox(const std::vector<Box>& boxes, const std::string& path, int trakIndex = 0);
uint32_t Be32(const Bytes& b, size_t at);
uint16_t Be16(const Bytes& b, size_t at);

// A track's tables, read from the file.
struct TrackTables {
  uint32_t trackId = 0, tkhdWidth = 0, tkhdHeight = 0, tkhdDuration = 0;
  uint32_t timescale = 0, mdhdDuration = 0;
  std::string handler, sampleEntry;
  std::vector<std::pair<uint32_t, uint32_t>> stts;
  std::vector<uint32_t> stss;
  bool hasStss = false;
  std::vector<uint32_t> stscFirst, stscCount, stscIndex;
  std::vector<uint32_t> stsz;
  std::vector<uint32_t> stco;
  Bytes avcSps, avcPps;
  Bytes aacConfig;
};
bool ReadTrack(const Bytes& file, int trakIndex, TrackTables& t);
// Sample bytes as the tables place them in the file.
std::vector<Bytes> SamplesFromTables(const Bytes& file, const TrackTables& t);

// ffprobe -v error -show_streams -show_packets, parsed into its sections.
struct Section {
  std::string kind;  // STREAM or PACKET
  std::map<std::string, std::string> kv;
};
std::vector<Section> Probe(const std::string& file, std::string* err);
// Per-frame checksums ("size, md5") of the decoded video.
std::vector<std::string> VideoFrameMd5(const std::string& file, const std::string& inputOptions = "");

}  // namespace mp4test
