// Frame pool, frame records in the slots (bounds, loss, the callback thread falling behind), log
// hook with masking, socket helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Rtsp/err.h"
#include "Funclib/Rtsp/mem.h"
#include "Funclib/Rtsp/rtspcmd.h"
#include "Funclib/Rtsp/sock.h"
#include "tests/support/LogCapture.h"

using namespace rtsp;

namespace {

std::mutex g_logMu;
std::vector<std::string> g_log;
void Sink(const char* line) {
  std::lock_guard<std::mutex> l(g_logMu);
  g_log.push_back(line);
}
bool Logged(const std::string& part) {
  std::lock_guard<std::mutex> l(g_logMu);
  for (auto& s : g_log)
    if (s.find(part) != std::string::npos) return true;
  return false;
}
void ClearLog() {
  std::lock_guard<std::mutex> l(g_logMu);
  g_log.clear();
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    memdeinit();
    setlogcallback(Sink);
    ClearLog();
  }
  void TearDown() override {
    memdeinit();
    EXPECT_FALSE(memexists()) << "a test left a stream slot in use";
    meminit(16);
    memdeinit();
    setlogcallback(nullptr);
  }
};

TEST_F(Pool, ChannelCounts) {
  struct Case {
    int n;
    int channels;
    uint64_t total;
  } cases[] = {{0, 16, 17825792}, {65, 16, 17825792}, {64, 64, 71303168}, {-3, 64, 71303168}, {1, 1, 1114112}};
  for (auto& c : cases) {
    ASSERT_EQ(meminit(c.n), 1);
    EXPECT_EQ(memchannels(), c.channels) << c.n;
    EXPECT_EQ(memtotalsize(), c.total) << c.n;
    EXPECT_EQ(meminit(5), 1);  // exists already: nothing changes
    EXPECT_EQ(memchannels(), c.channels);
    memdeinit();
  }
}

TEST_F(Pool, SlotsOfEachKindAndExhaustion) {
  ASSERT_EQ(meminit(1), 1);
  stream_slot_* m = allocstream(STREAM_MAIN);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size, kMainSlotBytes);
  EXPECT_EQ(allocstream(STREAM_MAIN), nullptr);
  EXPECT_TRUE(Logged("allocstream, alloc fail"));
  stream_slot_* s = allocstream(STREAM_SUB);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->buf, m->buf + kMainSlotBytes);  // sub-stream buffers follow the main ones
  stream_slot_* a1 = allocstream(STREAM_AUDIO);
  stream_slot_* a2 = allocstream(STREAM_AUDIO);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(allocstream(STREAM_AUDIO), nullptr);
  EXPECT_EQ(allocstream(3), nullptr);
  EXPECT_TRUE(Logged("allocstream, unkown stream:3"));
  freestream(m);
  freestream(nullptr);
  EXPECT_EQ(allocstream(STREAM_MAIN), m);
  for (stream_slot_* x : {m, s, a1, a2}) freestream(x);
}

// Pages of a slot that are resident now.
size_t ResidentPages(const stream_slot_* s) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((s->size + page - 1) / page);
  if (mincore(s->buf, s->size, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A session holds of its slots only what its frames reached, and nothing once it has returned
// them; the next session finds a returned slot zeroed.
TEST_F(Pool, ASlotCostsWhatIsWrittenAndIsGivenBackZeroed) {
  ASSERT_EQ(meminit(1), 1);
  for (int kind : {STREAM_MAIN, STREAM_SUB, STREAM_AUDIO}) {
    stream_slot_* s = allocstream(kind);
    ASSERT_NE(s, nullptr) << kind;
    EXPECT_EQ(0u, ResidentPages(s)) << "taking a slot makes none of it resident: " << kind;
    std::memset(s->buf, 0x5A, 3 * 4096 + 1);
    EXPECT_EQ(4u, ResidentPages(s)) << kind;
    std::memset(s->buf, 0x5A, s->size);
    freestream(s);
    EXPECT_EQ(0u, ResidentPages(s)) << "a returned slot keeps nothing resident: " << kind;
    ASSERT_EQ(allocstream(kind), s);
    bool zero = true;
    for (uint32_t i = 0; i < s->size && zero; ++i) zero = s->buf[i] == 0;
    EXPECT_TRUE(zero) << "the next session finds the slot zeroed: " << kind;
    freestream(s);
  }
}

// A release while a session still writes into its slots (a stream starting as FC_Free runs):
// the pool stays until the last slot comes back, and hands out none meanwhile.
TEST_F(Pool, ReleasedOnlyOnceNoSlotIsInUse) {
  ASSERT_EQ(meminit(2), 1);
  stream_slot_* v = allocstream(STREAM_MAIN);
  stream_slot_* a = allocstream(STREAM_AUDIO);
  ASSERT_TRUE(v && a);
  memdeinit();
  EXPECT_TRUE(memexists());
  std::memset(v->buf, 0x5A, v->size);  // still the session's to write
  EXPECT_EQ(allocstream(STREAM_SUB), nullptr);
  freestream(v);
  EXPECT_TRUE(memexists());
  freestream(a);
  EXPECT_FALSE(memexists());
  freestream(a);  // a slot of a pool already gone is ignored

  // Wanted again before the last slot came back: the pool stays and serves as before.
  ASSERT_EQ(meminit(2), 1);
  stream_slot_* held = allocstream(STREAM_MAIN);
  ASSERT_NE(held, nullptr);
  memdeinit();
  ASSERT_EQ(meminit(16), 1);
  EXPECT_EQ(memchannels(), 2);
  stream_slot_* more = allocstream(STREAM_MAIN);
  ASSERT_NE(more, nullptr);
  freestream(held);
  freestream(more);
  EXPECT_TRUE(memexists());
}

TEST_F(Pool, ConcurrentAllocationNeverSharesASlot) {
  ASSERT_EQ(meminit(8), 1);
  std::vector<stream_slot_*> got[8];
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 4; ++k)
        if (stream_slot_* s = allocstream(k % 2 ? STREAM_AUDIO : STREAM_MAIN)) got[t].push_back(s);
    });
  go = true;
  for (auto& t : ts) t.join();
  std::set<stream_slot_*> all;
  size_t count = 0;
  for (auto& g : got) {
    count += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), count);
  EXPECT_EQ(count, 8u + 16u);  // every main and every audio slot, each once
  for (stream_slot_* x : all) freestream(x);
}

TEST_F(Pool, LogHookCutsAndMasks) {
  setlogcallback(nullptr);
  loge("nothing %s\n", "here");  // no sink: nothing
  setlogcallback(Sink);
  EXPECT_TRUE(g_log.empty());
  loge("%s", std::string(3000, 'x').c_str());
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].size(), 1499u);
  ClearLog();
  loge("rtspproc, send fail:%s\n",
       "DESCRIBE rtsp://admin:s3cret@10.0.0.5/ch0 RTSP/1.0\r\nAuthorization: Digest username=\"admin\", realm=\"r\", "
       "nonce=\"n\", uri=\"rtsp://10.0.0.5/ch0\", response=\"6629fae49393a05397450978507c4ef1\"\r\n");
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].find("s3cret"), std::string::npos) << g_log[0];
  EXPECT_EQ(g_log[0].find("6629fae4"), std::string::npos) << g_log[0];
  EXPECT_NE(g_log[0].find("DESCRIBE rtsp://admin:"), std::string::npos);
  // A line cut at the limit in the middle of a secret: no part of it shows.
  struct Cut {
    std::string head, secret, tail;
  } cuts[] = {{"rtsp://admin:", "s3cretpassword", "@10.0.0.5/ch0"},
              {"Authorization: Digest username=\"admin\", response=\"", "6629fae49393a05397450978507c4ef1", "\""}};
  for (auto& c : cuts) {
    ClearLog();
    std::string pad(1499 - c.head.size() - 6, 'p');
    loge("%s %s%s%s\n", pad.c_str(), c.head.c_str(), c.secret.c_str(), c.tail.c_str());
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_LE(g_log[0].size(), 1499u);
    EXPECT_EQ(g_log[0].find(c.secret.substr(0, 5)), std::string::npos) << g_log[0].substr(1400);
  }
  errno = ECONNREFUSED;
  printerrno("\"connect\"", "/a/b/sock.cpp", 42);
  EXPECT_TRUE(Logged("[sock.cpp-42]\"connect\", error(111): Connection refused"));
}

TEST_F(Pool, DumpOfATrack) {
  sdp_mediainfo_ m;
  std::memset(&m, 0, sizeof m);
  dump_sdpinfo(&m);  // no name: nothing
  EXPECT_TRUE(g_log.empty());
  std::strcpy(m.name, "video");
  std::strcpy(m.codec, "H264");
  m.width = 640;
  m.height = 480;
  m.configlen = 18;
  for (int i = 0; i < 18; ++i) m.config[i] = static_cast<unsigned char>(i);
  dump_sdpinfo(&m);
  EXPECT_TRUE(Logged("     codec:H264"));
  EXPECT_TRUE(Logged("       wxh:640x480"));
  EXPECT_TRUE(Logged("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"));
  EXPECT_TRUE(Logged("10 11 \n"));
}

TEST_F(Pool, SocketHelpers) {
  int sv[2];
  ASSERT_EQ(sock_socketpair(sv), 0);
  char buf[16];
  EXPECT_EQ(sockrecv(sv[0], buf, sizeof buf, 50), -2);  // silent: time-out
  EXPECT_EQ(sock_canrecv(sv[0]), 0);
  ASSERT_EQ(::write(sv[1], "ab", 2), 2);
  EXPECT_EQ(sock_canrecv(sv[0]), 1);
  EXPECT_EQ(sockrecv(sv[0], buf, sizeof buf, 50), 2);
  // A full send buffer: socksend sends nothing and says 0.
  sock_nonblocking(sv[1]);
  std::vector<char> big(1 << 16, 'z');
  while (::send(sv[1], big.data(), big.size(), MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(socksend(sv[1], "x", 1), 0);
  EXPECT_EQ(socksend(0, "x", 1), -1);
  sock_closesockpair(sv);
  EXPECT_EQ(sv[0], -1);
  // A peer that never reads: the send gives up instead of hanging, and ends the connection, so
  // the part that went out is followed by nothing the peer could take for the rest.
  std::vector<char> huge(8 << 20, 'q');
  for (int i = 0; i < static_cast<int>(huge.size()); i += 4096) huge[i] = static_cast<char>(i >> 12);
  const int waitWas = g_sendwait_ms.exchange(50);
  ASSERT_EQ(sock_socketpair(sv), 0);
  sock_nonblocking(sv[1]);
  EXPECT_EQ(socksend(sv[1], huge.data(), static_cast<int>(huge.size())), -1);
  EXPECT_TRUE(Logged("socksend send fail, pack lost"));
  std::string got;
  bool ended = false;
  for (;;) {
    char chunk[4096];
    int n = sockrecv(sv[0], chunk, sizeof chunk, 5000);
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
    if (n <= 0) {
      ended = n == 0;
      break;
    }
  }
  EXPECT_TRUE(ended) << "the connection stayed open behind a partial message";
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), huge.size());
  EXPECT_EQ(0, std::memcmp(got.data(), huge.data(), got.size()));
  sock_closesockpair(sv);
  // A peer that reads, however slowly: the whole message goes out in order.
  g_sendwait_ms = 30000;
  ASSERT_EQ(sock_socketpair(sv), 0);
  sock_nonblocking(sv[1]);
  got.clear();
  std::thread reader([&] {
    char chunk[4096];
    while (got.size() < huge.size()) {
      ssize_t n = ::read(sv[0], chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(socksend(sv[1], huge.data(), static_cast<int>(huge.size())), static_cast<int>(huge.size()));
  reader.join();
  EXPECT_TRUE(got == std::string(huge.data(), huge.size()));
  sock_closesockpair(sv);
  g_sendwait_ms = waitWas;
  EXPECT_EQ(tcpconnectserver("", 554, 0), -1);
  EXPECT_EQ(tcpconnectserver("127.0.7.20", 0, 0), -1);
  in_addr a;
  EXPECT_EQ(hostnametoip("localhost", &a), 1);
  EXPECT_EQ(ntohl(a.s_addr) >> 24, 127u);
}

// A session context with its slots and pipe, without threads: packets go in, records come out.
struct Frames {
  rtsp_ctx_* ctx = new rtsp_ctx_;
  explicit Frames(int kind) {
    meminit(16);
    std::strcpy(ctx->host, "cam");
    std::strcpy(ctx->url, "rtsp://cam/x");
    ctx->transport = 1;
    ctx->rtspfd = -1;
    for (int& f : ctx->udpfd) f = -1;
    ctx->substream = kind;
    ctx->h264 = true;
    ctx->firstvideo = true;
    std::memset(ctx->rtpinfo, 0, sizeof ctx->rtpinfo);
    std::memset(ctx->media, 0, sizeof ctx->media);
    ctx->rtpinfo[0].reportinterval = 1u << 30;
    ctx->rtpinfo[0].lastreport = 1ll << 40;
    ctx->vring.slot = allocstream(kind);
    ctx->aring.slot = allocstream(STREAM_AUDIO);
    sock_socketpair(ctx->pipefd);
    resetstreams(ctx);
  }
  ~Frames() {
    freestream(ctx->vring.slot);
    freestream(ctx->aring.slot);
    sock_closesockpair(ctx->pipefd);
    delete ctx;
  }
  uint16_t seq = 100;
  // One frame of `size` bytes (NAL type t) in FU-A packets of 1000 bytes.
  void Frame(uint32_t ts, size_t size, uint8_t fill, int type = 1, bool marker = true, std::set<int> skip = {}) {
    size_t off = 0;
    int k = 0;
    while (off < size) {
      size_t n = std::min<size_t>(1000, size - off);
      std::vector<uint8_t> p = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8),
                                static_cast<uint8_t>(ts), 1, 2, 3, 4};
      bool last = off + n >= size;
      if (last && marker) p[1] |= 0x80;
      p.push_back(static_cast<uint8_t>(0x60 | 28));
      p.push_back(static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | type));
      p.insert(p.end(), n, fill);
      if (!skip.count(k)) deal_video_rtp(ctx, p.data(), static_cast<int>(p.size()), 0);
      ++seq;
      ++k;
      off += n;
    }
  }
  struct Rec {
    int type;
    uint32_t ts;
    std::vector<uint8_t> data;
  };
  // Reads every record address waiting in the pipe (without marking them delivered).
  std::vector<uint8_t*> Pending() {
    std::vector<uint8_t*> out;
    uint8_t* p;
    while (::recv(ctx->pipefd[1], &p, sizeof p, MSG_DONTWAIT) == sizeof p) out.push_back(p);
    return out;
  }
  static Rec Read(uint8_t* rec) {
    uint32_t h, ts;
    std::memcpy(&h, rec, 4);
    std::memcpy(&ts, rec + 4, 4);
    return {static_cast<int>(h & 3), ts, std::vector<uint8_t>(rec + 8, rec + 8 + (h >> 8))};
  }
  std::vector<Rec> Deliver() {
    std::vector<Rec> out;
    for (uint8_t* p : Pending()) {
      out.push_back(Read(p));
      (out.back().type == 0 ? ctx->vring : ctx->aring).delivered.fetch_add(1);
    }
    return out;
  }
};

bool IsFrame(const Frames::Rec& r, size_t size, uint8_t fill) {
  if (r.data.size() != size + 5) return false;  // start code, NAL header, fragments
  if (r.data[0] != 0 || r.data[3] != 1) return false;
  for (size_t i = 5; i < r.data.size(); ++i)
    if (r.data[i] != fill) return false;
  return true;
}

TEST_F(Pool, TcpConnectReportsEachEndThroughTheLog) {
  orvtest::LogCapture out;  // the lines meant for standard output go through the one log unit
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.7.40", &sa.sin_addr);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);
  // Bound but not listening: refused.
  EXPECT_EQ(tcpconnectserver("127.0.7.40", port, 0), -1);
  EXPECT_TRUE(Logged("\"connect\"") || out.Contains("select fail when connect 127.0.7.40:" + std::to_string(port)));

  // Listening: connected, a non-blocking descriptor.
  ASSERT_EQ(0, ::listen(lfd, 0));
  int fd = tcpconnectserver("127.0.7.40", port, 0);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(Logged("Connect [127.0.7.40:" + std::to_string(port) + "] ok"));

  // The backlog is full now (one waiting, never accepted, plus fillers): the attempt never
  // completes and ends at the unit's own wait.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  EXPECT_EQ(tcpconnectserver("127.0.7.40", port, 0), -1);
  EXPECT_TRUE(out.HasLine("connect 127.0.7.40:" + std::to_string(port) + " time out"));
  for (int f : fillers) ::close(f);
  ::close(fd);
  ::close(lfd);
}

TEST_F(Pool, FramesAreBuiltAndBrokenOnesDropped) {
  Frames f(STREAM_MAIN);
  f.Frame(3600, 2500, 0xa1);
  f.Frame(7200, 1800, 0xa2, 1, false);  // its last packet lacks the marker ...
  f.Frame(10800, 1200, 0xa3);           // ... so a new timestamp shows the end was lost
  f.Frame(14400, 3000, 0xa4, 1, true, {1});  // a middle packet lost
  f.Frame(18000, 900, 0xa5);
  auto recs = f.Deliver();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(IsFrame(recs[0], 2500, 0xa1));
  EXPECT_EQ(recs[0].ts, 3600u);
  EXPECT_TRUE(IsFrame(recs[1], 1200, 0xa3));
  EXPECT_TRUE(IsFrame(recs[2], 900, 0xa5));
  EXPECT_TRUE(Logged("recv video bad frame!llast:7200, now:10800"));
  EXPECT_TRUE(Logged("video packet lost"));
  // Joining a stream in the middle of a fragmented frame: its tail has no start and no NAL
  // header, so it is no frame to deliver.
  Frames g(STREAM_SUB);
  g.Frame(3600, 2500, 0xb0, 5, true, {0});
  g.Frame(7200, 1500, 0xb1);
  recs = g.Deliver();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(IsFrame(recs[0], 1500, 0xb1));
}

TEST_F(Pool, SequenceJumpsResynchroniseLatePacketsAreDropped) {
  // A sender whose sequence numbers jump (an encoder restart): the frames after the jump are
  // delivered, not taken as late packets until the numbers catch up again.
  for (uint16_t after : {uint16_t(100), uint16_t(60000)}) {
    Frames f(STREAM_MAIN);
    f.seq = 20000;
    f.Frame(3600, 2500, 0xc1);
    f.seq = after;
    f.Frame(7200, 1500, 0xc2);
    f.Frame(10800, 1200, 0xc3);
    auto recs = f.Deliver();
    ASSERT_EQ(recs.size(), 3u) << after;
    EXPECT_TRUE(IsFrame(recs[1], 1500, 0xc2));
    EXPECT_TRUE(IsFrame(recs[2], 1200, 0xc3));
  }
  // A duplicate of a packet already taken is still passed over.
  Frames f(STREAM_MAIN);
  f.Frame(3600, 2500, 0xd1);
  f.seq -= 1;
  f.Frame(3600, 500, 0xd1);  // the last packet again
  f.Frame(7200, 800, 0xd2);
  auto recs = f.Deliver();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(IsFrame(recs[0], 2500, 0xd1));
  EXPECT_TRUE(IsFrame(recs[1], 800, 0xd2));
}

TEST_F(Pool, FrameLongerThanItsSlotIsDroppedNotSpilled) {
  Frames f(STREAM_SUB);
  Frames neighbour(STREAM_SUB);  // the next sub-stream slot belongs to another session
  ASSERT_EQ(neighbour.ctx->vring.slot->buf, f.ctx->vring.slot->buf + kSubSlotBytes);
  std::memset(neighbour.ctx->vring.slot->buf, 0x5a, 4096);
  f.Frame(3600, kSubSlotBytes + 1000, 0xb1);
  f.Frame(7200, 5000, 0xb2);
  auto recs = f.Deliver();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(IsFrame(recs[0], 5000, 0xb2));
  EXPECT_TRUE(Logged("too big for its slot"));
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(neighbour.ctx->vring.slot->buf[i], 0x5a) << i;
}

TEST_F(Pool, UndeliveredRecordsAreNeverOverwritten) {
  Frames f(STREAM_SUB);
  // The callback thread delivers nothing: the slot fills up, later frames are dropped, and every
  // record handed over stays intact.
  std::vector<uint8_t*> held;
  for (int i = 0; i < 40; ++i) f.Frame(3600u * (i + 1), 30000, static_cast<uint8_t>(i));
  held = f.Pending();
  ASSERT_GT(held.size(), 5u);
  ASSERT_LT(held.size(), 40u);
  EXPECT_TRUE(Logged("slot is full of undelivered frames"));
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(IsFrame(Frames::Read(held[i]), 30000, static_cast<uint8_t>(i))) << i;
  // Once they are delivered, frames flow again, wrapping round the slot.
  f.ctx->vring.delivered.store(f.ctx->vring.sent);
  for (int i = 0; i < 40; ++i) {
    f.Frame(3600u * (100 + i), 30000, static_cast<uint8_t>(0x80 + i));
    auto recs = f.Deliver();
    ASSERT_EQ(recs.size(), 1u) << i;
    EXPECT_TRUE(IsFrame(recs[0], 30000, static_cast<uint8_t>(0x80 + i))) << i;
  }
}

TEST_F(Pool, AudioPacketsFollowOneAnother) {
  Frames f(STREAM_MAIN);
  for (int i = 0; i < 5; ++i) {
    std::vector<uint8_t> p = {0x80, 0, 0, static_cast<uint8_t>(i), 0, 0, 0, static_cast<uint8_t>(i), 5, 6, 7, 8};
    p.insert(p.end(), 160, static_cast<uint8_t>(0x30 + i));
    deal_audio_rtp(f.ctx, p.data(), static_cast<int>(p.size()), 0);
  }
  auto ptrs = f.Pending();
  ASSERT_EQ(ptrs.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    auto r = Frames::Read(ptrs[i]);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.ts, static_cast<uint32_t>(i));
    EXPECT_EQ(r.data, std::vector<uint8_t>(160, static_cast<uint8_t>(0x30 + i)));
  }
}

}  // namespace

namespace {

// The frame ring on its own: a slot ring and a hand-off that records what it is given (or
// refuses), no session context.
struct Handoff {
  std::vector<uint8_t*> taken;
  bool accept = true;
  static bool Hand(void* user, uint8_t* rec) {
    auto* h = static_cast<Handoff*>(user);
    if (!h->accept) return false;
    h->taken.push_back(rec);
    return true;
  }
};

TEST_F(Pool, FrameRingHandsRecordsOnAndSaysWhyOneIsDropped) {
  ASSERT_GT(meminit(1), 0);
  slot_ring_ r;
  r.slot = allocstream(STREAM_AUDIO);
  ASSERT_NE(r.slot, nullptr);
  ring_begin(r);
  Handoff h;
  const frame_handoff_ to{Handoff::Hand, &h};
  auto put = [&](const std::vector<uint8_t>& bytes) {
    int y = 0;
    return ring_put(r, [&](rtp_sink_* s) { return rtp_sink_put(s, bytes.data(), bytes.size()) ? 1 : 0; }, &y);
  };
  ASSERT_TRUE(put({1, 2, 3}));
  ASSERT_TRUE(put({4}));
  EXPECT_EQ(ring_finish(r, to, 1, 77, false), RING_HANDED);
  ASSERT_EQ(h.taken.size(), 1u);
  uint32_t head, ts;
  std::memcpy(&head, h.taken[0], 4);
  std::memcpy(&ts, h.taken[0] + 4, 4);
  EXPECT_EQ(head, (4u << 8) | 1u);
  EXPECT_EQ(ts, 77u);
  EXPECT_EQ(std::vector<uint8_t>(h.taken[0] + 8, h.taken[0] + 12), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A refusing consumer: the frame is dropped and its record emptied for the next one.
  h.accept = false;
  ASSERT_TRUE(put({9, 9}));
  EXPECT_EQ(ring_finish(r, to, 1, 78, false), RING_HANDOFF_FULL);
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(r.slot->wpos, r.slot->rstart + 8);
  // Too many records waiting for the consumer: dropped without being offered.
  h.accept = true;
  r.sent = r.delivered.load() + kMaxInflight;
  ASSERT_TRUE(put({5}));
  EXPECT_EQ(ring_finish(r, to, 1, 79, false), RING_BEHIND);
  EXPECT_EQ(h.taken.size(), 1u);
  freestream(r.slot);
}

}  // namespace
