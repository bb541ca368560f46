// FC_init, a cloud sign-in, a live view decoded through a play port as the demo does it, and
// FC_Free, twenty times in one process against the simulated world in a process of its own (so
// that only the client's memory is counted): the resident memory, the heap, the threads and the
// descriptors are where they were after the first cycle.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Funclib.h"
#include "PlayCtrl/PlayCtrl.h"
#include "app/SimLauncher.h"
#include "platform/Settings.h"
#include "tests/support/LiveViewPorts.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Sample {
  long rssKiB = 0;
  // Resident memory by mapping: the allocator's heaps (the main one and the per-thread arenas),
  // thread stacks, files (the libraries' pages) and the other anonymous mappings (blocks the
  // allocator maps one by one, the frame pool).
  long heapsKiB = 0, stacksKiB = 0, filesKiB = 0, otherKiB = 0;
  int threads = 0, fds = 0;
  size_t heapInUse = 0, heapFree = 0, mapped = 0;  // the allocator's own count, in bytes
};

void ReadMaps(Sample* s) {
  struct Map {
    unsigned long lo = 0, hi = 0;
    std::string perms, path;
    long rss = 0;
  };
  std::vector<Map> maps;
  std::ifstream f("/proc/self/smaps");
  for (std::string line; std::getline(f, line);) {
    Map m;
    char perms[8] = {0};
    int at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &m.lo, &m.hi, perms, &at) >= 3 && at > 0) {
      m.perms = perms;
      m.path = line.substr(static_cast<size_t>(at));
      maps.push_back(m);
    } else if (line.rfind("Rss:", 0) == 0 && !maps.empty()) {
      maps.back().rss = std::atol(line.c_str() + 4);
    }
  }
  for (size_t i = 0; i < maps.size(); ++i) {
    const Map& m = maps[i];
    const bool guarded = i > 0 && maps[i - 1].perms == "---p" && maps[i - 1].hi == m.lo &&
                         maps[i - 1].hi - maps[i - 1].lo == 4096;
    if (m.path == "[heap]") s->heapsKiB += m.rss;
    else if (!m.path.empty() && m.path[0] == '/') s->filesKiB += m.rss;
    else if (!m.path.empty()) continue;  // [stack], [vdso] and the like
    else if (m.perms == "rw-p" && guarded) s->stacksKiB += m.rss;
    else if (m.perms == "rw-p" && (m.lo & ((1ul << 26) - 1)) == 0) s->heapsKiB += m.rss;  // an arena's heap
    else s->otherKiB += m.rss;
  }
}

Sample Take() {
  Sample s;
  std::ifstream statm("/proc/self/statm");
  long pages = 0, rss = 0;
  statm >> pages >> rss;
  s.rssKiB = rss * (sysconf(_SC_PAGESIZE) / 1024);
  ReadMaps(&s);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++s.fds;
    closedir(d);
  }
  struct mallinfo2 mi = mallinfo2();
  s.heapInUse = mi.uordblks;
  s.heapFree = mi.fordblks;
  s.mapped = mi.hblkhd;
  return s;
}

void Print(const char* what, const Sample& s) {
  std::printf("%-15s resident %6ld KiB: heaps %5ld, stacks %4ld, files %6ld, other %5ld; allocator: in use %5zu, "
              "free kept %5zu, mapped %5zu KiB; %d threads, %d descriptors\n",
              what, s.rssKiB, s.heapsKiB, s.stacksKiB, s.filesKiB, s.otherKiB, s.heapInUse / 1024, s.heapFree / 1024,
              s.mapped / 1024, s.threads, s.fds);
}

long MedianRss(std::vector<Sample> v) {
  std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.rssKiB < b.rssKiB; });
  return v[v.size() / 2].rssKiB;
}

TEST(FcCycles, TwentyCyclesLeaveMemoryThreadsAndDescriptorsFlatAfterTheFirst) {
  SimLauncher sim;
  if (!sim.Start(std::string(ORV_BINARY_DIR) + "/sim/orvanta-sim"))
    GTEST_SKIP() << "the simulated world did not start (its cloud service needs port 80)";
  orv::OverrideSetting("CLOUD_HOST", sim.Address());
  orv::OverrideSetting("REPORT_HOST", sim.Address());
  orv::OverrideSetting("CLOUD_SITE", "http://" + sim.Address() + "/");
  PC_Init();
  orvtest::LiveViewPorts& view = orvtest::LiveViewPorts::Get();
  view.Watch({"200000101"});
  FC_SetMsgRspCallBack(&orvtest::LiveViewPorts::OnMsg);
  FC_SetMediaRecvCallBack(&orvtest::LiveViewPorts::OnMedia);
  // glibc raises its mmap threshold each time it unmaps a large freed block; from then on blocks
  // of that size (the decoder's pictures among them) come from the arenas and leave them
  // fragmented, a step of about 1.4 MiB every few cycles. That is the allocator's policy, not
  // memory the SDK keeps (heap in use stays flat under it, and FC_Free trims the arenas): the
  // threshold is held fixed so that what is measured is ours.
  if (!kSanitized) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const Sample before = Take();
  Print("before FC_init", before);
  std::vector<Sample> after;
  const int kCycles = 20;
  for (int c = 0; c < kCycles; ++c) {
    SCOPED_TRACE(c);
    FC_init();
    ASSERT_EQ(FC_Login(sim.User().c_str(), sim.Password().c_str(), sim.Address().c_str(), 80), 0);
    view.ResetPictures();
    ASSERT_EQ(FC_AddWatch("200000101", 1, 0), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (view.Pictures(0) < 25 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(view.Pictures(0), 25) << "the live view decoded too little";
    FC_Free();
    view.CloseAll();
    // A play port's decode thread ends by itself soon after PC_Stop.
    for (int i = 0; i < 250 && Take().threads > before.threads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after.push_back(Take());
    Print(("after cycle " + std::to_string(c + 1)).c_str(), after.back());
  }
  PC_Free();
  orv::ClearSettingOverrides();
  EXPECT_EQ(after.back().threads, before.threads) << "threads left behind";
  EXPECT_EQ(after.back().fds, before.fds) << "descriptors left behind";
  // Under a sanitizer its own allocator holds freed memory back on purpose; what is left is its
  // leak check's at exit.
  if (kSanitized) return;
  // Flat after the first: the cycles' last five against the five after the first. Before, the
  // allocator's arenas grew by about 0.7 MiB a cycle: the release of the RTSP frame pool (17 MiB
  // from the heap) made it keep up to twice that much freed memory in each arena.
  const std::vector<Sample> early(after.begin() + 1, after.begin() + 6), late(after.end() - 5, after.end());
  EXPECT_LE(MedianRss(late) - MedianRss(early), 1024) << "resident memory grew over the cycles";
  EXPECT_LE(after.back().heapInUse, after[1].heapInUse + 256 * 1024) << "heap in use grew over the cycles";
}

}  // namespace
