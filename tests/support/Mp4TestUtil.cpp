/*
 * Builds H.264 and audio test streams with the ffmpeg command line, cuts them into units and
 * frames, and reads a finished MP4 back so that its samples can be held against the source. Every
 * external command goes through Run, and generated streams are cached on disk by name. On the MP4
 * side, ParseBoxes builds a tree, FindBox picks boxes from it, ReadTrack copies one track's tables
 * out, and SamplesFromTables uses those tables to cut the sample bytes. Malformed boxes, short
 * reads and tables that disagree throw, while a missing box makes ReadTrack return false.
 */
#include "tests/support/Mp4TestUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mp4test {

namespace {
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
std::string FixtureDir() {
  std::string dir = std::string(ORV_BINARY_DIR) + "/tests/support/fixtures";
  Run("mkdir -p '" + dir + "'");
  return dir;
}
// Makes a fixture with cmd (which writes to the placeholder OUT) once; later calls reuse it.
std::string Fixture(const std::string& name, const std::string& cmd) {
  // The name is the whole cache key, so it has to carry every setting that changes the bytes.
  // Otherwise a changed command would go on returning the old file.
  std::string path = FixtureDir() + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  // The command writes to a name of this process's own and the result is then renamed into place,
  // so a test running in parallel sees either no fixture or a whole one. An interrupted run leaves
  // only the temporary file behind.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  std::string line = cmd;
  // Only the first OUT is replaced, and a command without one makes replace throw
  // std::out_of_range.
  line.replace(line.find("OUT"), 3, "'" + tmp + "'");
  CmdResult r = Run(line);
  if (r.exitCode != 0) throw std::runtime_error("fixture failed: " + line + "\n" + r.err);
  if (rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("rename failed");
  return path;
}
}  // namespace

CmdResult Run(const std::string& cmd) {
  char outName[] = "/tmp/orv-mp4-out-XXXXXX";
  char errName[] = "/tmp/orv-mp4-err-XXXXXX";
  int o = mkstemp(outName), e = mkstemp(errName);
  close(o);
  close(e);
  // The parentheses make the redirections cover the whole line, including lists joined by &&.
  // Input comes from /dev/null, so a command that reads it meets end of file instead of waiting.
  std::string line = "( " + cmd + " ) >'" + outName + "' 2>'" + errName + "' </dev/null";
  int st = system(line.c_str());
  CmdResult r;
  // -1 stands for a shell that could not be started or did not exit normally.
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Slurp(outName);
  r.err = Slurp(errName);
  unlink(outName);
  unlink(errName);
  return r;
}

bool HaveFfmpeg() {
  return Run("command -v ffmpeg && command -v ffprobe").exitCode == 0;
}

std::string H264Fixture(int width, int height, int fps, int slices, int seconds) {
  // For example, 320, 240, 25, 1, 2 gives v320x240-25fps-s1-2s-cq5.h264. The cq5 part stands for
  // the chroma offset in the command below and must change with it.
  std::string name = "v" + std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(fps) +
                     "fps-s" + std::to_string(slices) + "-" + std::to_string(seconds) + "s-cq5.h264";
  // No B-frames: live camera streams have none, and the recorder writes no composition offsets.
  // A chroma QP offset makes the PPS longer than 4 bytes.
  std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                    std::to_string(height) + ":rate=" + std::to_string(fps) + " -t " + std::to_string(seconds) +
                    " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g " + std::to_string(fps) +
                    " -x264-params slices=" + std::to_string(slices) + ":chroma-qp-offset=5 -f h264 OUT";
  return Fixture(name, cmd);
}

std::string AudioFixture(const std::string& kind, int rate, int seconds) {
  std::string name = "a-" + kind + "-" + std::to_string(rate) + "-" + std::to_string(seconds) + "s." + kind;
  // Any kind other than mulaw and alaw is encoded as AAC. The kind also serves as ffmpeg's output
  // format and as the file extension, so it must be a format name ffmpeg knows.
  std::string codec = kind == "mulaw" ? "pcm_mulaw" : kind == "alaw" ? "pcm_alaw" : "aac -b:a 24k";
  std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                    " -t " + std::to_string(seconds) + " -ac 1 -c:a " + codec + " -f " + kind + " OUT";
  return Fixture(name, cmd);
}

Bytes ToThreeByteStartCodes(const Bytes& in) {
  Bytes out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Drops the zero that opens 00 00 00 01, so 00 00 00 01 65 becomes 00 00 01 65. A longer run
    // of zeros loses just one.
    if (i + 3 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 0 && in[i + 3] == 1) continue;
    out.push_back(in[i]);
  }
  return out;
}

Bytes ToFourByteStartCodes(const Bytes& in) {
  Bytes out;
  out.reserve(in.size() + in.size() / 64);
  for (size_t i = 0; i < in.size(); ++i) {
    // The look at the byte before keeps codes that already have four bytes as they are: in 00 00
    // 00 01 the match at the second zero is refused because a zero precedes it.
    if (i + 2 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && (i == 0 || in[i - 1] != 0))
      out.push_back(0);
    out.push_back(in[i]);
  }
  return out;
}

namespace {
// Offsets of the first byte behind each 00 00 01 of a stream.
std::vector<size_t> UnitStarts(const Bytes& s) {
  std::vector<size_t> v;
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      v.push_back(i + 3);
      i += 2;
    }
  return v;
}
// End of the unit that begins at `start`, given where the next one's payload begins.
size_t UnitEnd(const Bytes& s, size_t start, size_t nextStart) {
  // Steps back over the next unit's three-byte start code, then trims zeros, which also removes
  // the first byte of a four-byte code. In 00 00 01 41 9A 00 00 00 01 the next payload is at 9, so
  // end goes from 6 to 5 and the unit is 41 9A. A NAL unit does not end in a zero byte, so no
  // payload is lost.
  size_t end = nextStart == s.size() ? s.size() : nextStart - 3;
  while (end > start && s[end - 1] == 0) --end;
  return end;
}
}  // namespace

std::vector<Bytes> SplitNals(const Bytes& stream) {
  std::vector<Bytes> nals;
  std::vector<size_t> starts = UnitStarts(stream);
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = UnitEnd(stream, starts[i], i + 1 < starts.size() ? starts[i + 1] : stream.size());
    if (end > starts[i]) nals.emplace_back(stream.begin() + long(starts[i]), stream.begin() + long(end));
  }
  return nals;
}

std::vector<AccessUnit> SplitAccessUnits(const Bytes& stream) {
  std::vector<AccessUnit> aus;
  std::vector<size_t> starts = UnitStarts(stream);
  bool haveVcl = false;
  size_t auBegin = 0;  // offset of the current unit's start code
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t s = starts[i];
    size_t codeAt = s - 3;
    // A zero before the three-byte code is counted as part of it, so a four-byte code goes whole
    // to the unit it opens.
    if (codeAt > 0 && stream[codeAt - 1] == 0) --codeAt;
    int type = stream[s] & 0x1F;
    bool vcl = type == 1 || type == 5;
    // first_mb_in_slice is Exp-Golomb coded, and zero is the single bit 1. A set top bit behind
    // the NAL header therefore marks the first slice of a picture.
    bool firstMbZero = vcl && s + 1 < stream.size() && (stream[s + 1] & 0x80);
    // A new access unit can begin only once the current one holds a slice. So SPS, PPS, SEI and a
    // two-slice IDR picture stay together, and the next slice starting at macroblock 0, or a
    // parameter set, SEI or delimiter before it, opens the next unit.
    bool begins = aus.empty() || (haveVcl && ((!vcl && (type == 6 || type == 7 || type == 8 || type == 9)) ||
                                              (vcl && firstMbZero)));
    if (begins) {
      if (!aus.empty()) aus.back().annexB.assign(stream.begin() + long(auBegin), stream.begin() + long(codeAt));
      aus.emplace_back();
      // The first unit starts at offset 0, so bytes ahead of the first start code are kept and the
      // annexB parts joined together give back the stream.
      auBegin = aus.size() == 1 ? 0 : codeAt;
      haveVcl = false;
    }
    size_t end = UnitEnd(stream, s, i + 1 < starts.size() ? starts[i + 1] : stream.size());
    aus.back().nals.emplace_back(stream.begin() + long(s), stream.begin() + long(end));
    if (type == 5) aus.back().key = true;
    haveVcl = haveVcl || vcl;
  }
  if (!aus.empty()) aus.back().annexB.assign(stream.begin() + long(auBegin), stream.end());
  return aus;
}

Bytes LengthPrefixed(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    // A unit of 300 bytes is preceded by 00 00 01 2C.
    uint32_t len = uint32_t(n.size());
    out.push_back(uint8_t(len >> 24));
    out.push_back(uint8_t(len >> 16));
    out.push_back(uint8_t(len >> 8));
    out.push_back(uint8_t(len));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<Bytes> SplitAdts(const Bytes& s) {
  std::vector<Bytes> frames;
  size_t i = 0;
  while (i + 7 <= s.size() && s[i] == 0xFF && (s[i + 1] & 0xF0) == 0xF0) {
    // The 13-bit frame length is spread over three bytes and counts the header. With low bits 0,
    // then 0x2E and 0x7F, it is 368 + 3 = 371.
    size_t len = (size_t(s[i + 3] & 3) << 11) | (size_t(s[i + 4]) << 3) | (s[i + 5] >> 5);
    // A length below the 7-byte header could stall the loop, and a frame cut off at the end is
    // left out; both end the split without an error.
    if (len < 7 || i + len > s.size()) break;
    frames.emplace_back(s.begin() + long(i), s.begin() + long(i + len));
    i += len;
  }
  return frames;
}

NetSDK_VIDEO_PARAM VideoParam(int width, int height, int fps, const Bytes& config, int configLen) {
  NetSDK_VIDEO_PARAM v;
  memset(&v, 0, sizeof v);
  strcpy(v.codec, "H264");
  v.width = width;
  v.height = height;
  v.framerate = fps;
  v.bitrate = 512000;
  // Copies no more than the field holds, and the rest stays zero. configLen is stored as given, so
  // it may differ from the number of bytes copied.
  memcpy(v.config, config.data(), std::min(config.size(), sizeof v.config));
  v.configLen = configLen;
  return v;
}

NetSDK_AUDIO_PARAM AudioParam(const char* codec, int rate, int bits, int channels, int fps, int bitrate) {
  NetSDK_AUDIO_PARAM a;
  memset(&a, 0, sizeof a);
  snprintf(a.codec, sizeof a.codec, "%s", codec);
  a.samplerate = rate;
  a.bitspersample = bits;
  a.channels = channels;
  a.framerate = fps;
  a.bitrate = bitrate;
  return a;
}

uint32_t Be32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("Be32");
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t Be16(const Bytes& b, size_t at) {
  if (at + 2 > b.size()) throw std::out_of_range("Be16");
  return uint16_t(b[at] << 8 | b[at + 1]);
}

namespace {
// Bytes between a box's header and its child boxes, for the boxes that hold children.
long ChildSkip(const std::string& type) {
  if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" || type == "dinf")
    return 0;
  // Version and flags take four bytes and the entry count four more. The sample entries below have
  // fixed fields of 78 bytes for video and 28 for audio ahead of their child boxes.
  if (type == "stsd" || type == "dref") return 8;
  if (type == "avc1") return 78;
  if (type == "mp4a") return 28;
  return -1;
}
void ParseRange(const Bytes& f, size_t from, size_t to, std::vector<Box>& out) {
  size_t at = from;
  while (at + 8 <= to) {
    Box b;
    b.offset = at;
    b.size = Be32(f, at);
    b.type.assign(reinterpret_cast<const char*>(&f[at + 4]), 4);
    // Sizes 0 (to the end of the file) and 1 (64-bit size follows) are refused here too, being
    // less than a header.
    if (b.size < 8 || at + b.size > to) throw std::runtime_error("bad box " + b.type + " at " + std::to_string(at));
    long skip = ChildSkip(b.type);
    // For an stsd at offset 100 the children start at 100 + 8 + 8 = 116, and they must fill the
    // box exactly or the nested call throws.
    if (skip >= 0) ParseRange(f, at + 8 + size_t(skip), at + b.size, b.children);
    out.push_back(b);
    at += b.size;
  }
  if (at != to) throw std::runtime_error("trailing bytes at " + std::to_string(at));
}
}  // namespace

std::vector<Box> ParseBoxes(const Bytes& file) {
  std::vector<Box> boxes;
  ParseRange(file, 0, file.size(), boxes);
  return boxes;
}

const Box* FindBox(const std::vector<Box>& boxes, const std::string& path, int trakIndex) {
  size_t slash = path.find('/');
  std::string head = path.substr(0, slash);
  int seen = 0;
  for (const Box& b : boxes) {
    if (b.type != head) continue;
    // trakIndex counts from 0 and applies only to trak; at other levels the first box of the type
    // is taken.
    if (head == "trak" && seen++ != trakIndex) continue;
    if (slash == std::string::npos) return &b;
    // There is no return to a later sibling if the rest of the path is missing. The pointer found
    // points into the caller's tree and lives only as long as that does.
    return FindBox(b.children, path.substr(slash + 1), trakIndex);
  }
  return nullptr;
}

// The table entries are appended to t, so pass a fresh TrackTables for each track. On false, t may
// be partly filled.
bool ReadTrack(const Bytes& f, int trakIndex, TrackTables& t) {
  std::vector<Box> boxes = ParseBoxes(f);
  auto box = [&](const char* p) { return FindBox(boxes, std::string("moov/trak/") + p, trakIndex); };
  const Box* tkhd = box("tkhd");
  const Box* mdhd = box("mdia/mdhd");
  const Box* hdlr = box("mdia/hdlr");
  const Box* stsd = box("mdia/minf/stbl/stsd");
  const Box* stts = box("mdia/minf/stbl/stts");
  const Box* stsc = box("mdia/minf/stbl/stsc");
  const Box* stsz = box("mdia/minf/stbl/stsz");
  const Box* stco = box("mdia/minf/stbl/stco");
  if (!tkhd || !mdhd || !hdlr || !stsd || !stts || !stsc || !stsz || !stco || stsd->children.empty()) return false;
  // The fixed offsets here and for mdhd are those of version 0 boxes, with 32-bit times. Width and
  // height are 16.16 fixed point, so 640 reads as 0x02800000.
  size_t p = tkhd->payload();
  t.trackId = Be32(f, p + 12);
  t.tkhdDuration = Be32(f, p + 20);
  t.tkhdWidth = Be32(f, p + 76);
  t.tkhdHeight = Be32(f, p + 80);
  t.timescale = Be32(f, mdhd->payload() + 12);
  t.mdhdDuration = Be32(f, mdhd->payload() + 16);
  t.handler.assign(reinterpret_cast<const char*>(&f[hdlr->payload() + 8]), 4);
  const Box& entry = stsd->children[0];
  t.sampleEntry = entry.type;
  for (const Box& c : entry.children) {
    if (c.type == "avcC") {
      size_t q = c.payload();
      // Only the first SPS and the first PPS are taken. With an SPS of 25 bytes, the PPS count is
      // at q + 33 and its length at q + 34.
      size_t spsLen = Be16(f, q + 6);
      t.avcSps.assign(f.begin() + long(q + 8), f.begin() + long(q + 8 + spsLen));
      size_t pq = q + 8 + spsLen + 1;
      size_t ppsLen = Be16(f, pq);
      t.avcPps.assign(f.begin() + long(pq + 2), f.begin() + long(pq + 2 + ppsLen));
    }
    if (c.type == "esds") {
      // Decoder specific information: tag 0x05 followed by its length.
      for (size_t q = c.payload(); q + 2 < c.offset + c.size; ++q)
        if (f[q] == 0x05 && f[q + 1] == 2 && q >= c.payload() + 4) {
          // Only a two-byte configuration is recognised, and the first match behind the version
          // and flags wins.
          t.aacConfig.assign(f.begin() + long(q + 2), f.begin() + long(q + 4));
          break;
        }
    }
  }
  uint32_t n = Be32(f, stts->payload() + 4);
  for (uint32_t i = 0; i < n; ++i)
    t.stts.emplace_back(Be32(f, stts->payload() + 8 + 8 * i), Be32(f, stts->payload() + 12 + 8 * i));
  const Box* stss = box("mdia/minf/stbl/stss");
  // Keeps a missing table apart from an empty one: in MP4, a track without stss has only sync
  // samples.
  t.hasStss = stss != nullptr;
  if (stss) {
    n = Be32(f, stss->payload() + 4);
    for (uint32_t i = 0; i < n; ++i) t.stss.push_back(Be32(f, stss->payload() + 8 + 4 * i));
  }
  n = Be32(f, stsc->payload() + 4);
  for (uint32_t i = 0; i < n; ++i) {
    t.stscFirst.push_back(Be32(f, stsc->payload() + 8 + 12 * i));
    t.stscCount.push_back(Be32(f, stsc->payload() + 12 + 12 * i));
    t.stscIndex.push_back(Be32(f, stsc->payload() + 16 + 12 * i));
  }
  if (Be32(f, stsz->payload() + 4) != 0) return false;  // sizes are always listed one by one
  n = Be32(f, stsz->payload() + 8);
  for (uint32_t i = 0; i < n; ++i) t.stsz.push_back(Be32(f, stsz->payload() + 12 + 4 * i));
  n = Be32(f, stco->payload() + 4);
  for (uint32_t i = 0; i < n; ++i) t.stco.push_back(Be32(f, stco->payload() + 8 + 4 * i));
  return true;
}

std::vector<Bytes> SamplesFromTables(const Bytes& f, const TrackTables& t) {
  std::vector<Bytes> samples;
  size_t sample = 0;
  for (size_t c = 0; c < t.stco.size(); ++c) {
    // The run of the sample-to-chunk table that covers chunk c+1.
    uint32_t perChunk = 0;
    // The last run starting at or before this chunk wins, which relies on ascending order. With
    // first chunks 1 and 3 and counts 10 and 4, chunks 1 and 2 hold 10 samples each and later ones
    // 4.
    for (size_t e = 0; e < t.stscFirst.size(); ++e)
      if (t.stscFirst[e] <= c + 1) perChunk = t.stscCount[e];
    size_t at = t.stco[c];
    for (uint32_t k = 0; k < perChunk; ++k) {
      if (sample >= t.stsz.size()) throw std::runtime_error("more samples in chunks than in stsz");
      size_t size = t.stsz[sample++];
      if (at + size > f.size()) throw std::runtime_error("sample beyond the file");
      samples.emplace_back(f.begin() + long(at), f.begin() + long(at + size));
      at += size;
    }
  }
  // Together with the check in the loop, this demands that the chunks account for exactly the
  // samples stsz lists.
  if (sample != t.stsz.size()) throw std::runtime_error("stsz lists samples no chunk holds");
  return samples;
}

std::vector<Section> Probe(const std::string& file, std::string* err) {
  CmdResult r = Run("ffprobe -v error -show_streams -show_packets '" + file + "'");
  // The exit code is added to the error text, so an empty string means that ffprobe succeeded and
  // printed no error. Sections are parsed in either case.
  if (err) *err = r.err + (r.exitCode ? " (exit " + std::to_string(r.exitCode) + ")" : "");
  std::vector<Section> sections;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "[STREAM]" || line == "[PACKET]") {
      sections.push_back(Section{line.substr(1, line.size() - 2), {}});
    } else if (!line.empty() && line[0] != '[' && !sections.empty()) {
      size_t eq = line.find('=');
      // Splits at the first equals sign, so a value may contain more of them. A key repeated
      // within a section keeps its last value.
      if (eq != std::string::npos) sections.back().kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return sections;
}

std::vector<std::string> VideoFrameMd5(const std::string& file, const std::string& inputOptions) {
  // inputOptions stand before -i, so ffmpeg applies them to the input file.
  CmdResult r = Run("ffmpeg -v error -nostdin " + inputOptions + " -i '" + file + "' -map 0:v -f framemd5 -");
  std::vector<std::string> frames;
  if (r.exitCode != 0) return frames;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash: keep the last two.
    size_t c = 0;
    // Stops at the fourth comma. Leaving out the timestamps lets files with different timing be
    // compared by picture content alone.
    for (int i = 0; i < 4 && c != std::string::npos; ++i) c = line.find(',', c + 1);
    if (c != std::string::npos) frames.push_back(line.substr(c + 1));
  }
  return frames;
}

}  // namespace mp4test
