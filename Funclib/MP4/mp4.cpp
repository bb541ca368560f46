// MP4 recorder: header boxes at opening, samples into the media data box a chunk at a time, the
// movie box from in-memory sample tables at closing.
#include "Funclib/MP4/mp4.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Funclib/MP4/Mp4AnnexB.h"
#include "platform/Log.h"

namespace {
// Turns H.264 frames and G.711 or AAC packets into one MP4 file behind an opaque handle.
// ZV_MP4_OpenWrite checks the parameters, creates the file and returns a CMP4Writer. The two write
// calls copy each sample into the buffer of its Track, and after a set number of samples that
// buffer goes to the file as one chunk. Both tracks share the file position and a failure flag
// under one lock, so one failed chunk write stops both. ZV_MP4_Write_Close must come last: it
// flushes what is left, fills in the media data size, appends the movie box built by BoxWriter and
// frees the handle.
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Mp4;
}  // namespace

namespace {

using orv::mp4::NalRange;

// Shared by all recorders of the process; atomic because it may be replaced while other threads
// are logging.
std::atomic<ZV_MP4_LogCallBack_t> g_logCallBack{nullptr};

// A line also reaches the log function a user of the recorder set, the per-frame ones only while
// the log takes them.
void Mp4Log(orv::Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Mp4Log(orv::Level level, const char* fmt, ...) {
  const bool logged = orv::LogOn(level, kLogOwner);
  // The pointer is loaded once and kept, so a callback cleared by another thread cannot turn null
  // between the test and the call.
  ZV_MP4_LogCallBack_t fn = level == orv::Level::Trace && !logged ? nullptr : g_logCallBack.load();
  if (!logged && !fn) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut off; the line stays terminated.
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  orv::LogText(level, kLogOwner, line);
  if (fn) fn(line);
}

// Starting sizes only: Track::Reserve doubles a buffer when a chunk needs more.
const uint32_t kVideoChunkBuffer = 4194304;
const uint32_t kAudioChunkBuffer = 1048576;
const uint32_t kMp4EpochOffset = 2082844800u;  // seconds from 1904-01-01 to 1970-01-01
// Where the mdat box begins in kHead: 36 bytes of ftyp and 8 of free come before it. Close patches
// the size field here, so a change to kHead must change this value too.
const off_t kMdatOffset = 44;

// Decides whether a frame head is stripped from each packet and which sample entry describes the
// track.
enum AudioKind { kAudioNone, kAudioG711, kAudioAac };

// Big-endian box writer for the movie box.
class BoxWriter {
 public:
  std::vector<uint8_t> b;
  void u8(uint32_t v) { b.push_back(uint8_t(v)); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(uint32_t v) {
    u8(v >> 16);
    u16(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  void bytes(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
  void fourcc(const char* t) { bytes(t, 4); }
  // Opens a box with a zero size and returns its position. The matching end() patches the size
  // once the content is known, so boxes nest freely as long as each inner one is ended before its
  // outer one.
  size_t begin(const char* type) {
    size_t at = b.size();
    u32(0);
    fourcc(type);
    return at;
  }
  void end(size_t at) {
    // The size counts from the size field itself, as MP4 requires: an empty box has size 8.
    uint32_t size = uint32_t(b.size() - at);
    b[at] = uint8_t(size >> 24);
    b[at + 1] = uint8_t(size >> 16);
    b[at + 2] = uint8_t(size >> 8);
    b[at + 3] = uint8_t(size);
  }
  void matrix() {
    // The identity matrix: the first two columns are 16.16 fixed point (1.0 is 0x00010000), the
    // last is 2.30 (1.0 is 0x40000000).
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) u32(v);
  }
};

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Writes all n bytes at the given offset or fails with errno set. pwrite leaves the descriptor's
// own position alone, so patching the mdat size cannot disturb where chunks go.
bool WriteAll(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of zero bytes sets no errno; this gives the callers a reason to log.
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

// One track's sample tables and chunk buffer. Only what has reached the file is "committed":
// the movie box describes committed samples only, so tables and data always agree.
struct Track {
  uint32_t timescale = 0;
  // Length of every sample in timescale units.
  uint32_t delta = 0;
  uint32_t chunkLength = 0;              // samples per chunk
  std::vector<uint32_t> sizes;           // every counted sample
  std::vector<uint32_t> syncSamples;     // numbers from 1 of the key samples
  std::vector<uint32_t> chunkOffsets;    // chunks in the file
  std::vector<uint32_t> chunkSamples;    // samples in each of them
  uint32_t samples = 0;
  // samples minus this is the number of samples still waiting in the chunk buffer.
  uint32_t samplesAtLastChunk = 0;       // committed samples
  std::vector<uint8_t> chunk;            // bytes of the chunk being filled
  // Bytes in use. chunk.size() is the room available, not the amount of data.
  size_t chunkUsed = 0;

  // Catches the allocation failure here, so that no exception leaves through the C functions.
  bool Init(uint32_t initialBuffer) {
    try {
      chunkOffsets.reserve(256);
      chunkSamples.reserve(256);
      syncSamples.reserve(256);
      sizes.reserve(2560);
      chunk.resize(initialBuffer);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // Room for `extra` more bytes in the chunk buffer and one more entry in every table, so that
  // counting the sample afterwards cannot fail half-way.
  bool Reserve(size_t extra) {
    try {
      size_t need = chunkUsed + extra;
      // Doubling keeps copying rare while a chunk grows: with 4194304 bytes of room and 4200000
      // needed, the buffer becomes 8388608. The resize may move the buffer, so pointers into it
      // must be taken after Reserve.
      if (need > chunk.size()) {
        size_t cap = chunk.size() ? chunk.size() : 1;
        while (cap < need) cap *= 2;
        chunk.resize(cap);
      }
      Grow(sizes);
      Grow(syncSamples);
      Grow(chunkOffsets);
      Grow(chunkSamples);
    } catch (const std::bad_alloc&) {
      Mp4Log(orv::Level::Warning, "realloc pTab->pstszTable fail ");
      return false;
    } catch (const std::length_error&) {
      Mp4Log(orv::Level::Warning, "realloc pTab->pstszTable fail ");
      return false;
    }
    return true;
  }
  static void Grow(std::vector<uint32_t>& v) {
    // Doubles by hand, because reserving just one more entry could reallocate the table for each
    // sample.
    if (v.size() == v.capacity()) v.reserve(v.capacity() ? v.capacity() * 2 : 256);
  }
  // Key samples that are really in the file. The numbers ascend, so the count can stop at the
  // first one past the last chunk: with 50 samples committed and key samples 1, 26 and 51, the
  // result is 2.
  uint32_t committedSync() const {
    uint32_t n = 0;
    while (n < syncSamples.size() && syncSamples[n] <= samplesAtLastChunk) ++n;
    return n;
  }
  // In timescale units and for committed samples only; 64-bit, since the product can pass 32 bits.
  uint64_t duration() const { return uint64_t(samplesAtLastChunk) * delta; }
};

// State of one recording. Video and audio may be written from two threads, since each call fills
// only its own Track and the shared file state is under m_lock. Two calls for the same track must
// not overlap, because filling the buffer takes no lock, and Close must run after all writes have
// returned.
class CMP4Writer {
 public:
  int m_fd = -1;
  bool m_bHaveVideo = false;
  bool m_bHaveAudio = false;
  NetSDK_VIDEO_PARAM m_video{};
  NetSDK_AUDIO_PARAM m_audio{};
  // Stored without start codes. With video, m_sps holds at least 4 bytes, which WriteAvc1 relies
  // on when it reads the profile and level bytes.
  std::vector<uint8_t> m_sps, m_pps;
  AudioKind m_audioKind = kAudioNone;
  uint8_t m_aacConfig[2] = {0, 0};
  Track m_v, m_a;
  // Units per second of the movie header; audio alone replaces it with the sample rate.
  uint32_t m_movieTimescale = 1000;

  std::mutex m_lock;        // file position and chunk writes
  off_t m_filePos = 0;      // end of the data written so far
  bool m_failed = false;    // a chunk could not be written: the file ends at m_filePos

  // Writes the track's chunk buffer as one chunk. Under the lock, so chunks of both tracks land
  // whole at the offsets recorded for them.
  bool FlushChunk(Track& t) {
    std::lock_guard<std::mutex> g(m_lock);
    // After one failure nothing more is written for either track, so m_filePos stays at the end of
    // the last whole chunk.
    if (m_failed) return false;
    off_t at = m_filePos;
    // Offsets and the data box size are 32-bit fields: a chunk that would pass them is refused.
    if (uint64_t(at) + t.chunkUsed > 0xFFFFFFFFull) {
      errno = EFBIG;
      m_failed = true;
    } else if (!WriteAll(m_fd, t.chunk.data(), t.chunkUsed, at)) {
      m_failed = true;
    }
    if (m_failed) {
      Mp4Log(orv::Level::Warning, "ZV_MP4: chunk write failed at %lld: %s", (long long)at, strerror(errno));
      return false;
    }
    // Tables and position change only after the whole write has succeeded; a partial chunk is thus
    // never described. The two new entries fit in the room Reserve made, so nothing can throw
    // between here and the reset of the buffer.
    m_filePos = at + off_t(t.chunkUsed);
    t.chunkOffsets.push_back(uint32_t(at));
    t.chunkSamples.push_back(t.samples - t.samplesAtLastChunk);
    t.samplesAtLastChunk = t.samples;
    t.chunkUsed = 0;
    return true;
  }

  // Takes the lock because the other track's thread may be setting the flag.
  bool Failed() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_failed;
  }

  // Counts the sample whose bytes were just appended to the chunk buffer; writes the chunk when it
  // is complete.
  bool CountSample(Track& t, uint32_t size, bool key) {
    t.sizes.push_back(size);
    ++t.samples;
    // Added after the increment, since MP4 numbers samples from 1.
    if (key) t.syncSamples.push_back(t.samples);
    // With a chunk length of 25, the 25th waiting sample triggers the write. A false result means
    // the whole chunk is lost, not only this sample.
    if (t.samples - t.samplesAtLastChunk >= t.chunkLength) return FlushChunk(t);
    return true;
  }

  void WriteTrack(BoxWriter& w, const Track& t, bool video, uint32_t trackId, uint32_t now) {
    size_t trak = w.begin("trak");
    // The track header counts in movie units, the media header in the track's own. Video uses 1000
    // for both and audio alone shares its sample rate, so only audio next to video is converted:
    // 250 samples of 320 at 8000 Hz are 80000 units, written as 10000.
    uint64_t tkhdDuration = t.duration();
    if (!video && m_bHaveVideo)
      tkhdDuration = t.timescale ? t.duration() * 1000 / t.timescale : 0;

    size_t tkhd = w.begin("tkhd");
    // Version 0, which means 32-bit times, and flag 1, which marks the track as enabled.
    w.u32(0x00000001);
    w.u32(now);
    w.u32(now);
    w.u32(trackId);
    w.u32(0);
    w.u32(uint32_t(tkhdDuration));
    w.zeros(8);
    w.u16(0);                    // layer
    w.u16(0);                    // alternate group
    w.u16(video ? 0 : 0x0100);   // volume
    w.u16(0);
    w.matrix();
    // Width and height are 16.16 fixed point, hence the shift; opening limits both to 65535 so
    // that they fit.
    w.u32(video ? uint32_t(m_video.width) << 16 : 0);
    w.u32(video ? uint32_t(m_video.height) << 16 : 0);
    w.end(tkhd);

    size_t mdia = w.begin("mdia");
    size_t mdhd = w.begin("mdhd");
    w.u32(0);
    w.u32(now);
    w.u32(now);
    w.u32(t.timescale);
    w.u32(uint32_t(t.duration()));
    w.u16(0x15C7);
    w.u16(0);
    w.end(mdhd);

    size_t hdlr = w.begin("hdlr");
    w.u32(0);
    w.u32(0);
    w.fourcc(video ? "vide" : "soun");
    w.zeros(12);
    // The 8 bytes include the terminating zero that the handler name needs.
    w.bytes(video ? "vlm vid" : "vlm aud", 8);
    w.end(hdlr);

    size_t minf = w.begin("minf");
    if (video) {
      size_t vmhd = w.begin("vmhd");
      w.u32(0x00000001);
      w.zeros(8);
      w.end(vmhd);
    } else {
      size_t smhd = w.begin("smhd");
      w.u32(0);
      w.u16(0);
      w.u16(0);
      w.end(smhd);
    }
    size_t dinf = w.begin("dinf");
    size_t dref = w.begin("dref");
    w.u32(0x00000001);  // as the recorder has always written it
    w.u32(1);
    size_t url = w.begin("url ");
    // Flag 1 says that the media data lies in this same file, so no location string follows.
    w.u32(0x00000001);
    w.end(url);
    w.end(dref);
    w.end(dinf);

    size_t stbl = w.begin("stbl");
    size_t stsd = w.begin("stsd");
    w.u32(0);
    w.u32(1);
    if (video)
      WriteAvc1(w);
    else
      WriteAudioEntry(w);
    w.end(stsd);

    size_t stts = w.begin("stts");
    w.u32(0);
    // One entry covers the whole track because every sample lasts delta units: playback time
    // follows the declared frame rate.
    w.u32(1);
    w.u32(t.samplesAtLastChunk);
    w.u32(t.delta);
    w.end(stts);

    // Audio gets no sync table; leaving the box out tells players that every sample can be a
    // starting point.
    if (video) {
      uint32_t n = t.committedSync();
      size_t stss = w.begin("stss");
      w.u32(0);
      w.u32(n);
      for (uint32_t i = 0; i < n; ++i) w.u32(t.syncSamples[i]);
      w.end(stss);
    }

    size_t stsc = w.begin("stsc");
    w.u32(0);
    w.u32(uint32_t(t.chunkOffsets.size()));
    // One entry per chunk: its number from 1, its sample count and sample description 1. The count
    // is stored for each chunk because the one flushed at closing may be shorter than the rest.
    for (size_t i = 0; i < t.chunkOffsets.size(); ++i) {
      w.u32(uint32_t(i + 1));
      w.u32(t.chunkSamples[i]);
      w.u32(1);
    }
    w.end(stsc);

    size_t stsz = w.begin("stsz");
    w.u32(0);
    // A common sample size of 0 says that a table of individual sizes follows.
    w.u32(0);
    w.u32(t.samplesAtLastChunk);
    // Bounded by the committed count, not by sizes.size(): after a failed chunk the table also
    // holds samples that never reached the file.
    for (uint32_t i = 0; i < t.samplesAtLastChunk; ++i) w.u32(t.sizes[i]);
    w.end(stsz);

    size_t stco = w.begin("stco");
    w.u32(0);
    w.u32(uint32_t(t.chunkOffsets.size()));
    for (uint32_t off : t.chunkOffsets) w.u32(off);
    w.end(stco);

    w.end(stbl);
    w.end(minf);
    w.end(mdia);
    w.end(trak);
  }

  void WriteAvc1(BoxWriter& w) {
    size_t avc1 = w.begin("avc1");
    w.zeros(6);
    w.u16(1);
    w.zeros(16);
    w.u16(uint32_t(m_video.width));
    w.u16(uint32_t(m_video.height));
    w.u32(0x00480000);
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);
    uint8_t name[32] = {5, 'H', '.', '2', '6', '4'};
    w.bytes(name, sizeof name);
    w.u16(0x0018);
    w.u16(0xFFFF);
    size_t avcC = w.begin("avcC");
    w.u8(1);
    // Profile, compatibility and level, copied from the bytes after the SPS unit header.
    w.u8(m_sps[1]);
    w.u8(m_sps[2]);
    w.u8(m_sps[3]);
    // The low two bits hold the length field size minus one, so 3 means 4 bytes. This must agree
    // with the 4-byte lengths ConvertAnnexB writes.
    w.u8(0xFF);
    // The low five bits are the number of SPS units, here 1.
    w.u8(0xE1);
    w.u16(uint32_t(m_sps.size()));
    w.bytes(m_sps.data(), m_sps.size());
    w.u8(1);
    w.u16(uint32_t(m_pps.size()));
    w.bytes(m_pps.data(), m_pps.size());
    w.end(avcC);
    w.end(avc1);
  }

  void WriteAudioEntry(BoxWriter& w) {
    const char* type = m_audioKind == kAudioAac ? "mp4a" : (strcmp(m_audio.codec, "PCMA") == 0 ? "alaw" : "ulaw");
    size_t entry = w.begin(type);
    w.zeros(6);
    w.u16(1);
    w.zeros(8);
    w.u16(uint32_t(m_audio.channels));
    w.u16(uint32_t(m_audio.bitspersample));
    w.u32(0);
    w.u32(uint32_t(m_audio.samplerate) << 16);
    if (m_audioKind == kAudioAac) {
      Mp4Log(orv::Level::Debug, "sr:%d", m_audio.samplerate);
      Mp4Log(orv::Level::Debug, "aac config:%uh", unsigned(m_aacConfig[0] << 8 | m_aacConfig[1]));
      uint32_t half = uint32_t(m_audio.bitrate) / 2;
      size_t esds = w.begin("esds");
      w.u32(0);
      w.u8(0x03);
      // Descriptor lengths are fixed by hand. The inner 17 is 13 bytes of decoder fields plus the
      // 4-byte config descriptor; the outer 25 is 3 bytes of id and flags, 2 + 17 for the decoder
      // descriptor and 3 for the last one. Adding a field means correcting both.
      w.u8(25);
      w.u16(0);    // ES id
      w.u8(0);     // flags
      w.u8(0x04);
      w.u8(17);
      w.u8(0x40);  // MPEG-4 audio
      w.u8(0x15);  // audio stream
      w.u24(0x0001F8);
      w.u32(half);
      w.u32(half);
      w.u8(0x05);
      w.u8(2);
      w.u8(m_aacConfig[0]);
      w.u8(m_aacConfig[1]);
      w.u8(0x06);
      w.u8(1);
      w.u8(0x02);
      w.end(esds);
    }
    w.end(entry);
  }

  bool BuildMoov(std::vector<uint8_t>& out) {
    try {
      BoxWriter w;
      uint32_t now = uint32_t(uint64_t(time(nullptr)) + kMp4EpochOffset);
      size_t moov = w.begin("moov");
      size_t mvhd = w.begin("mvhd");
      w.u32(0);
      w.u32(now);
      w.u32(now);
      w.u32(m_movieTimescale);
      // Already in movie units: video runs at 1000, and audio alone has made its sample rate the
      // movie timescale.
      w.u32(uint32_t(m_bHaveVideo ? m_v.duration() : m_a.duration()));
      w.u32(0x00010000);
      w.u16(0x0100);
      w.zeros(10);
      w.matrix();
      w.zeros(24);
      // The next free track number: with both tracks, 1 and 2 are taken.
      w.u32(m_bHaveVideo && m_bHaveAudio ? 3 : 2);
      w.end(mvhd);
      if (m_bHaveVideo) {
        Mp4Log(orv::Level::Debug, "pTab->numberOfEntries_stts:%d, %u,%u ", 1, m_v.samplesAtLastChunk, m_v.delta);
        WriteTrack(w, m_v, true, 1, now);
      }
      if (m_bHaveAudio) WriteTrack(w, m_a, false, m_bHaveVideo ? 2 : 1, now);
      w.end(moov);
      // Handed over only when complete; after an allocation failure out stays empty, and Close
      // then ends the file at the media data.
      out.swap(w.b);
    } catch (const std::bad_alloc&) {
      return false;
    }
    Mp4Log(orv::Level::Debug, "moovbox size:%08x(%08d)", unsigned(out.size()), int(out.size()));
    return true;
  }

  // Returns true when the whole recording reached the file.
  bool Close() {
    bool ok = true;
    if (m_bHaveVideo) {
      Mp4Log(orv::Level::Debug, "ZV_MP4_Write_Close: pTab->numberOfEntries_stsc = %d ", int(m_v.chunkOffsets.size()));
      // The last chunk is usually incomplete, so CountSample has not written it yet.
      if (m_v.chunkUsed > 0 && !FlushChunk(m_v)) ok = false;
    }
    if (m_bHaveAudio && m_a.chunkUsed > 0 && !FlushChunk(m_a)) ok = false;
    if (Failed()) ok = false;  // samples were dropped at the failed chunk
    // Assigning an empty vector gives the memory back, which clear() would not, before the movie
    // box needs its own.
    m_v.chunk = std::vector<uint8_t>();
    m_a.chunk = std::vector<uint8_t>();

    // After a failed chunk the file ends with the last whole chunk; the movie box goes there.
    off_t end = m_filePos;
    uint8_t size[4];
    // Counts the 8-byte box header too: a recording without samples gets 52 - 44 = 8. FlushChunk
    // keeps the end within 32 bits, so the value fits.
    PutBe32(size, uint32_t(end - kMdatOffset));
    if (!WriteAll(m_fd, size, 4, kMdatOffset)) {
      Mp4Log(orv::Level::Warning, "ZV_MP4_Write_Close: mdat size write failed: %s", strerror(errno));
      ok = false;
    }
    std::vector<uint8_t> moov;
    if (!BuildMoov(moov)) {
      Mp4Log(orv::Level::Warning, "writeMoovBox alloc mem fail");
      ok = false;
    } else if (!WriteAll(m_fd, moov.data(), moov.size(), end)) {
      Mp4Log(orv::Level::Warning, "ZV_MP4_Write_Close: moov write failed: %s", strerror(errno));
      ok = false;
      // Makes the length below end at the media data, so that a half-written movie box is cut off.
      moov.clear();
    }
    off_t length = end + off_t(moov.size());
    struct stat st;
    // Bytes of a failed chunk may reach past the end of the movie box; they would be read as a
    // broken box, so they are cut.
    if (fstat(m_fd, &st) == 0 && st.st_size > length && ftruncate(m_fd, length) != 0) ok = false;
    // Some file systems report a delayed write error only on close, so its result counts towards
    // success.
    if (close(m_fd) != 0) {
      Mp4Log(orv::Level::Warning, "ZV_MP4_Write_Close: close failed: %s", strerror(errno));
      ok = false;
    }
    m_fd = -1;
    return ok;
  }
};

// Opening checks of the video record (read only); fills the parameter sets.
bool ParseVideo(const NetSDK_VIDEO_PARAM* v, std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) {
  // The bound lets a codec field without a terminating zero be compared without reading past it.
  if (strncmp(v->codec, "H264", sizeof v->codec) != 0) {
    Mp4Log(orv::Level::Warning, "ZV_MP4_OpenWrite: unsupport video codec, :%.*s, support only H264", int(sizeof v->codec), v->codec);
    return false;
  }
  // A length that is zero, negative or too large means the whole array is searched; zero padding
  // after the last unit is not taken as part of it.
  size_t n = v->configLen > 0 && v->configLen <= int(sizeof v->config) ? size_t(v->configLen) : sizeof v->config;
  NalRange s, p;
  if (!orv::mp4::FindParameterSets(v->config, n, s, p)) {
    Mp4Log(orv::Level::Warning, "h264 video config error !");
    return false;
  }
  sps.assign(v->config + s.offset, v->config + s.offset + s.size);
  pps.assign(v->config + p.offset, v->config + p.offset + p.size);
  return true;
}

bool CodecContains(const char* name, size_t cap, const char* what) {
  // Copies at most cap bytes, since the name may fill its field without a terminating zero.
  std::string s(name, strnlen(name, cap));
  return s.find(what) != std::string::npos;
}

}  // namespace

extern "C" {

void ZV_MP4_SetLogCallBack(ZV_MP4_LogCallBack_t fn) { g_logCallBack.store(fn); }

void* ZV_MP4_OpenWrite(const char* path, NetSDK_VIDEO_PARAM* video, NetSDK_AUDIO_PARAM* audio) {
  if (!path || !*path) {
    Mp4Log(orv::Level::Warning, "ZV_MP4_OpenWrite param error");
    errno = EINVAL;
    return nullptr;
  }
  if (!video && !audio) {
    Mp4Log(orv::Level::Warning, "ZV_MP4_OpenWrite param error, no video and no audio");
    errno = EINVAL;
    return nullptr;
  }
  std::vector<uint8_t> sps, pps;
  if (video && !ParseVideo(video, sps, pps)) {
    errno = EINVAL;
    return nullptr;
  }
  uint8_t aacConfig[2] = {0, 0};
  if (audio) {
    const size_t cap = sizeof audio->codec;
    bool aac = CodecContains(audio->codec, cap, "MPEG4-GENERIC");
    if (!aac && !CodecContains(audio->codec, cap, "PCMU") && !CodecContains(audio->codec, cap, "PCMA")) {
      Mp4Log(orv::Level::Warning, "ZV_MP4_OpenWrite: unsupport codec:%.*s !!!", int(cap), audio->codec);
      errno = EINVAL;
      return nullptr;
    }
    if (aac) {
      int index = orv::mp4::AacFrequencyIndex(audio->samplerate);
      if (index < 0) {
        Mp4Log(orv::Level::Warning, "error, unsupport samplerate:%d", audio->samplerate);
        errno = EINVAL;
        return nullptr;
      }
      if (audio->channels != 1 && audio->channels != 2) {
        Mp4Log(orv::Level::Warning, "mkaacconfig bug ! unsupport channels:%d", audio->channels);
        errno = EINVAL;
        return nullptr;
      }
      // Packs the two-byte AAC configuration: 5 bits of object type (2, AAC LC), 4 of frequency
      // index, 4 of channels. 44100 Hz stereo has index 4 and gives 0x12 0x10; 8000 Hz mono has
      // index 11, whose low bit moves into the second byte, and gives 0x15 0x88.
      aacConfig[0] = uint8_t(0x10 | (index >> 1));
      aacConfig[1] = uint8_t(((index & 1) << 7) | (audio->channels << 3));
    }
  }

  CMP4Writer* w = new (std::nothrow) CMP4Writer;
  if (!w) {
    Mp4Log(orv::Level::Warning, "failContext");
    errno = ENOMEM;
    return nullptr;
  }
  // Takes the error as an argument and sets errno last, because deleting the writer may change it.
  // It does not close the file; a caller that has opened it must do so first.
  auto fail = [&](int err) -> void* {
    delete w;
    errno = err;
    return nullptr;
  };
  w->m_bHaveVideo = video != nullptr;
  w->m_bHaveAudio = audio != nullptr;
  w->m_movieTimescale = 1000;

  if (video) {
    if (!w->m_v.Init(kVideoChunkBuffer)) {
      Mp4Log(orv::Level::Warning, "fail alloc mem for video sample table");
      return fail(ENOMEM);
    }
    if (video->width <= 0 || video->height <= 0 || video->width > 0xFFFF || video->height > 0xFFFF ||
        video->framerate <= 0 || video->framerate > 1000) {
      Mp4Log(orv::Level::Warning, "bad video param:width:%d, height:%d, framerate:%d ", video->width, video->height,
             video->framerate);
      return fail(EINVAL);
    }
    w->m_v.timescale = 1000;
    // Milliseconds per frame, rounded down: 25 frames give 40, 30 give 33. The limit of 1000 above
    // keeps it from becoming 0.
    w->m_v.delta = uint32_t(1000 / video->framerate);
    // As many samples as frames per second, so a chunk holds about one second of video.
    w->m_v.chunkLength = uint32_t(video->framerate);
    w->m_video = *video;
    w->m_sps.swap(sps);
    w->m_pps.swap(pps);
  }
  if (audio) {
    if (!w->m_a.Init(kAudioChunkBuffer)) {
      Mp4Log(orv::Level::Warning, "fail alloc mem for audio sample table");
      return fail(ENOMEM);
    }
    if (audio->framerate <= 0) {
      Mp4Log(orv::Level::Warning, "bad audio param, audio framerate=%d ", audio->framerate);
      return fail(EINVAL);
    }
    // The quotient is tested as well because it becomes delta, and a delta of 0 would give the
    // track no duration. The 64-bit product cannot overflow in the test.
    if (audio->channels <= 0 || audio->samplerate <= 0 ||
        audio->samplerate / (int64_t(audio->framerate) * audio->channels) <= 0 || audio->framerate > 0x7FFFFFF) {
      Mp4Log(orv::Level::Warning, "bad audio param, samplerate:%d, framerate:%d, channels:%d ", audio->samplerate,
             audio->framerate, audio->channels);
      return fail(EINVAL);
    }
    w->m_a.timescale = uint32_t(audio->samplerate);
    // 8000 Hz mono at 25 packets per second gives 320 units per packet, and a chunk of 500
    // packets.
    w->m_a.delta = uint32_t(audio->samplerate / (int64_t(audio->framerate) * audio->channels));
    w->m_a.chunkLength = uint32_t(20 * audio->framerate);
    w->m_audio = *audio;
    // The comparisons here and in WriteAudioEntry need a terminated string.
    w->m_audio.codec[sizeof w->m_audio.codec - 1] = 0;
    // An exact match, stricter than the search above: a longer name that only contains a codec
    // name passes there but is refused here.
    if (strcmp(w->m_audio.codec, "MPEG4-GENERIC") == 0) {
      w->m_audioKind = kAudioAac;
      memcpy(w->m_aacConfig, aacConfig, 2);
    } else if (strcmp(w->m_audio.codec, "PCMU") == 0 || strcmp(w->m_audio.codec, "PCMA") == 0) {
      w->m_audioKind = kAudioG711;
    } else {
      Mp4Log(orv::Level::Warning, "code bug:%s!!!", w->m_audio.codec);
      return fail(EINVAL);
    }
    if (!video) w->m_movieTimescale = w->m_a.timescale;
  }

  // Never open an existing file: a recording that is there must not be destroyed.
  w->m_fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (w->m_fd < 0) {
    // Saved before logging, which may overwrite errno.
    int err = errno;
    Mp4Log(orv::Level::Warning, "failOpenFileMp4: %s: %s", path, strerror(err));
    return fail(err);
  }
  static const uint8_t kHead[52] = {
      0, 0, 0, 36, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm',
      'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1', 0x71, 0x74, 0, 0,
      0, 0, 0, 8, 'f', 'r', 'e', 'e',
      0, 0, 0, 8, 'm', 'd', 'a', 't'};
  if (!WriteAll(w->m_fd, kHead, sizeof kHead, 0)) {
    int err = errno;
    Mp4Log(orv::Level::Warning, "failOpenFileMp4: %s: %s", path, strerror(err));
    close(w->m_fd);
    unlink(path);  // created just now by this call (O_EXCL), so it is ours to remove
    return fail(err);
  }
  // The first chunk starts right after the mdat header, at offset 52.
  w->m_filePos = sizeof kHead;
  return w;
}

// Adds one access unit as one sample. 1 means it was accepted, not that it is on disk: it may wait
// in the buffer until its chunk is complete.
int ZV_MP4_WriteVideo(void* handle, unsigned char* data, int len, int keyFrame, double timestamp) {
  CMP4Writer* w = static_cast<CMP4Writer*>(handle);
  if (!w || !data || len <= 0) {
    Mp4Log(orv::Level::Warning, "ZV_MP4_WriteVideo param error fail:handle(%08lx), data(%08lx), len(%d)",
           (unsigned long)(uintptr_t)handle, (unsigned long)(uintptr_t)data, len);
    return 0;
  }
  if (!w->m_bHaveVideo) {
    Mp4Log(orv::Level::Warning, "ZV_MP4_WriteVideo: video param is null, can't call ZV_MP4_WriteVideo");
    return 0;
  }
  if (w->Failed()) return 0;
  Track& t = w->m_v;
  size_t n = size_t(len);
  // Data without a start code is stored unchanged. As avcC announces 4-byte lengths, the caller
  // must then supply units that already carry them.
  bool annexB = orv::mp4::BeginsWithStartCode(data, n);
  // Reserves the worst case, since conversion can enlarge the data: 00 00 01 65 is 4 bytes and
  // becomes 00 00 00 01 65, which is 5.
  if (!t.Reserve(annexB ? orv::mp4::MaxConvertedSize(n) : n)) return 0;
  uint8_t* dst = t.chunk.data() + t.chunkUsed;
  size_t size;
  if (annexB) {
    size = orv::mp4::ConvertAnnexB(data, n, dst);
  } else {
    Mp4Log(orv::Level::Trace, "replaceVideostartCode out ");
    memcpy(dst, data, n);
    size = n;
  }
  if (size == 0) {
    Mp4Log(orv::Level::Warning, "savedatatochunkbuffer fail");  // start codes only: nothing to store, nothing counted
    return 0;
  }
  // Moved only once the data is in place, so a rejected frame leaves the buffer as it was.
  t.chunkUsed += size;
  if (!w->CountSample(t, uint32_t(size), keyFrame != 0)) return 0;
  Mp4Log(orv::Level::Trace, "ZV_MP4_WriteVideo: pTab->numberOfEntries_stsc = %d ", int(t.chunkOffsets.size() + 1));
  return 1;
}

int ZV_MP4_WriteAudio(void* handle, unsigned char* data, int len, double timestamp) {
  CMP4Writer* w = static_cast<CMP4Writer*>(handle);
  if (!w || !data || len <= 0) {
    Mp4Log(orv::Level::Warning, "ZV_MP4_WriteAudio param error fail:handle(%08lx), data(%08lx), len(%d)",
           (unsigned long)(uintptr_t)handle, (unsigned long)(uintptr_t)data, len);
    return 0;
  }
  if (!w->m_bHaveAudio) {
    Mp4Log(orv::Level::Warning, "ZV_MP4_WriteAudio: Audio param is null, can't call ZV_MP4_WriteAudio ");
    return 0;
  }
  if (w->Failed()) return 0;
  Track& t = w->m_a;
  size_t n = size_t(len);
  // The file stores raw AAC data, as esds already describes the format. A 200-byte packet that
  // starts with FF F1 has a 7-byte ADTS head and is stored as 193 bytes. G.711 packets are kept
  // whole.
  size_t skip = w->m_audioKind == kAudioAac ? orv::mp4::AacHeaderLength(data, n) : 0;
  if (n <= skip) {
    Mp4Log(orv::Level::Warning, "savedatatochunkbuffer fail");  // a head without data: nothing counted
    return 0;
  }
  size_t size = n - skip;
  if (!t.Reserve(size)) return 0;
  memcpy(t.chunk.data() + t.chunkUsed, data + skip, size);
  t.chunkUsed += size;
  // Never marked as key samples, since the audio track has no sync table.
  return w->CountSample(t, uint32_t(size), false) ? 1 : 0;
}

// Frees the handle even when it returns 0 for an incomplete recording, so it must be called once
// and the handle not used again.
int ZV_MP4_Write_Close(void* handle) {
  CMP4Writer* w = static_cast<CMP4Writer*>(handle);
  if (!w) {
    Mp4Log(orv::Level::Warning, "ZV_MP4_Write_Close param error fail ");
    return 0;
  }
  bool ok = w->Close();
  delete w;
  return ok ? 1 : 0;
}

void* ZV_MP4_OpenRead(const char* path, NetSDK_VIDEO_PARAM* video, NetSDK_AUDIO_PARAM* audio) { return nullptr; }
int ZV_MP4_ReadMedia(void* handle, unsigned char* data, int* len, int* isVideo, int* keyFrame, double* timestamp) {
  return 0;
}
int ZV_MP4_SeekTime(void* handle, double seconds) { return 0; }
int ZV_MP4_Read_Close(void* handle) { return 1; }

}  // extern "C"
