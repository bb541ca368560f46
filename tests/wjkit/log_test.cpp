/*
 * Exercises the kit's logger through its global object s_theLog: line layout, level masks, sink
 * registration, forwarding to a host callback and saving to a file. A text given to wjLogOut is
 * filtered by the mask from wjLogInit, formatted, then passed to the registered sinks. Sinks have
 * to be registered after wjLogInit, since a new initialisation forgets them. The recorded lines
 * and the host pointer are statics that outlive a test, so they are reset by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/wjkit/KitTestHome.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"

namespace {

// Each sink records what reached it; eight distinct functions through a template.
template <int N>
struct Sink {
  // A sink is a bare function pointer without a context argument, so its record has to be static.
  // Each N instantiates its own vector.
  static std::vector<std::pair<uint32_t, std::string>>& lines() {
    static std::vector<std::pair<uint32_t, std::string>> l;
    return l;
  }
  static void Proc(uint32_t level, const char* line) { lines().emplace_back(level, line); }
};

// The fold clears one Sink per index. SetUp passes 10, covering Sink<0> to Sink<9>; a test using a
// higher N must raise that count or it sees lines of earlier tests.
template <int... N>
void ClearAll(std::integer_sequence<int, N...>) {
  (Sink<N>::lines().clear(), ...);
}

class WjLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearAll(std::make_integer_sequence<int, 10>{});
    ASSERT_EQ(wjLogInit(65535, dir.path().c_str(), "test"), 1u);
  }
  void TearDown() override { s_theLog.Clean(); }
  kittest::TempDir dir;
};

TEST_F(WjLog, LineCarriesDateTimeTextAndCrLf) {
  ASSERT_EQ(wjLogExt(Sink<0>::Proc), 1u);
  EXPECT_EQ(wjLogOut(1, "Node: %s %u", "start", 7u), 1u);
  ASSERT_EQ(Sink<0>::lines().size(), 1u);
  const auto& l = Sink<0>::lines()[0];
  EXPECT_EQ(l.first, 1u);
  // 19 for date and time, 2 for colon and space, 13 for the text, 2 for CR LF: 36 in all.
  ASSERT_EQ(l.second.size(), 19u + 2 + std::strlen("Node: start 7") + 2);
  EXPECT_EQ(l.second.substr(19), ": Node: start 7\r\n");
  EXPECT_EQ(l.second[4], '-');
  EXPECT_EQ(l.second[10], ',');
  EXPECT_EQ(l.second[13], ':');
}

TEST_F(WjLog, MaskSelectsLevels) {
  wjLogExt(Sink<0>::Proc);
  wjLogOut(16, "sixteen");  // bit 16 of 65535 is clear
  wjLogOut(3, "three");
  ASSERT_EQ(Sink<0>::lines().size(), 1u);
  EXPECT_EQ(Sink<0>::lines()[0].first, 3u);
  // Only bit 2 is set now, so level 0 is dropped. What Sink<0> recorded before stays: "three" is
  // entry 0, the new lines are entries 1 and 2.
  ASSERT_EQ(wjLogInit(1u << 2, dir.path().c_str(), "test"), 1u);
  wjLogExt(Sink<0>::Proc);
  wjLogOut(0, "zero");
  wjLogOut(2, "two");
  // The bit is picked modulo 32: 34 - 32 = 2.
  wjLogOut(34, "thirty-four wraps to two");
  ASSERT_EQ(Sink<0>::lines().size(), 3u);
  EXPECT_NE(Sink<0>::lines()[1].second.find("two"), std::string::npos);
  EXPECT_NE(Sink<0>::lines()[2].second.find("wraps"), std::string::npos);
}

TEST_F(WjLog, TooLongAndEmptyTextsAreDroppedWhole) {
  wjLogExt(Sink<0>::Proc);
  std::string big(4080, 'x');
  // A dropped text still returns 1, so the result does not tell whether a line went out.
  EXPECT_EQ(wjLogOut(0, "%s", big.c_str()), 1u);
  EXPECT_EQ(wjLogOut(0, "%s", ""), 1u);
  EXPECT_TRUE(Sink<0>::lines().empty());
  // With t = 19 the limit is 4074: 4070 + 3 = 4073 just passes, while the 4080 above gives 4083.
  std::string fits(4093 - 19 - 4, 'y');  // n + 3 < 4093 - t
  wjLogOut(0, "%s", fits.c_str());
  ASSERT_EQ(Sink<0>::lines().size(), 1u);
  EXPECT_EQ(Sink<0>::lines()[0].second.size(), 19u + 2 + fits.size() + 2);
}

TEST_F(WjLog, EightSinksInOrderEachOnce) {
  WJ_LOG_PROC sinks[] = {Sink<0>::Proc, Sink<1>::Proc, Sink<2>::Proc, Sink<3>::Proc, Sink<4>::Proc,
                         Sink<5>::Proc, Sink<6>::Proc, Sink<7>::Proc};
  for (auto s : sinks) ASSERT_EQ(wjLogExt(s), 1u);
  // The table is full by now, yet a repeat succeeds because it needs no new slot.
  EXPECT_EQ(wjLogExt(Sink<3>::Proc), 1u) << "already registered";
  EXPECT_EQ(wjLogExt(Sink<8>::Proc), 0u) << "the ninth sink";
  EXPECT_EQ(wjLogExt(nullptr), 0u);
  wjLogOut(0, "to all");
  EXPECT_EQ(Sink<0>::lines().size(), 1u);
  EXPECT_EQ(Sink<3>::lines().size(), 1u) << "registered twice, called once";
  EXPECT_EQ(Sink<7>::lines().size(), 1u);
  EXPECT_TRUE(Sink<8>::lines().empty());
}

TEST_F(WjLog, NothingBeforeInitAndAfterClean) {
  // SetUp has already initialised the log, so this brings back the uninitialised state.
  s_theLog.Clean();
  EXPECT_EQ(wjLogExt(Sink<0>::Proc), 0u);
  EXPECT_EQ(wjLogOut(0, "lost"), 0u);
  ASSERT_EQ(wjLogInit(65535, dir.path().c_str(), "again"), 1u);
  wjLogExt(Sink<0>::Proc);
  wjLogOut(0, "kept");
  // A second initialisation drops the sinks of the first.
  ASSERT_EQ(wjLogInit(65535, dir.path().c_str(), "again"), 1u);
  wjLogOut(0, "no sink any more");
  ASSERT_EQ(Sink<0>::lines().size(), 1u);
  EXPECT_NE(Sink<0>::lines()[0].second.find("kept"), std::string::npos);
}

TEST_F(WjLog, HostSinkGetsLevelZeroWhileItsMaskBitIsSet) {
  wjLogExt(wjLogOutStr);
  s_pfnLogOut = Sink<9>::Proc;
  // This mask is separate from wjLogInit's. Lines get here as level 0, so bit 0 decides for them:
  // 1 passes the level 3 line, 2 stops it.
  s_uLogMask = 1;
  wjLogOut(3, "detail");
  s_uLogMask = 2;
  wjLogOut(3, "silenced");
  s_uLogMask = 1;
  s_pfnLogOut = nullptr;
  wjLogOut(3, "no host");
  ASSERT_EQ(Sink<9>::lines().size(), 1u);
  EXPECT_EQ(Sink<9>::lines()[0].first, 0u) << "every kit line reaches the host at level 0";
  EXPECT_NE(Sink<9>::lines()[0].second.find("detail"), std::string::npos);
}

// The level a kit line was written at waits beside it for a host that asks, inside its sink only.
std::vector<uint32_t>& AskedLevels() {
  static std::vector<uint32_t> l;
  return l;
}
void AskingHost(uint32_t, const char*) { AskedLevels().push_back(wjLogCurrentLineLevel()); }

TEST_F(WjLog, TheHostCanAskTheLevelAKitLineWasWrittenAt) {
  AskedLevels().clear();
  wjLogExt(wjLogOutStr);
  s_pfnLogOut = AskingHost;
  s_uLogMask = 1;
  for (uint32_t level : {0u, 1u, 2u, 3u}) wjLogOut(level, "line of level %u", level);
  // The pointer is global; clearing it keeps later tests from calling this host.
  s_pfnLogOut = nullptr;
  EXPECT_EQ(AskedLevels(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(wjLogCurrentLineLevel(), 0xFFFFFFFFu) << "outside the sink no line is being handed over";
}

TEST_F(WjLog, SaveToFileAppendsTheLastLine) {
  wjLogOut(0, "to file");  // the line stays in the buffer
  // Each save writes 10 bytes of the 30-byte line, so two appended saves give the 20 checked
  // below.
  ASSERT_EQ(s_theLog.SaveToFile(10), 1u);
  ASSERT_EQ(s_theLog.SaveToFile(10), 1u);
  // Exactly one file named test_YYYYMMDD_HHMMSS.log holding both writes.
  std::string found;
  int files = 0;
  WJ_DIR_S* d = wjDirOpen(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  uint32_t isFile = 0;
  char name[256];
  while (wjDirRead(d, &isFile, nullptr, name, sizeof name, nullptr, 0))
    if (isFile) {
      ++files;
      found = name;
    }
  wjDirClose(d);
  ASSERT_EQ(files, 1);
  // The time varies, so the sample name serves only for its length, 24.
  EXPECT_EQ(found.size(), std::strlen("test_20210304_090503.log"));
  EXPECT_EQ(found.rfind("test_", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat((dir / found).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 20);
}

// Runs without the fixture, so it must initialise and clean the log itself.
TEST(WjLogDefaultDir, SandboxLogDirectoryIsMade) {
  // No directory given: the sandbox's Log directory under this process's HOME.
  ASSERT_EQ(wjLogInit(65535, nullptr, "monitor"), 1u);
  struct stat st;
  std::string logDir = kittest::ProcessHome() + "/Corvanet/Log";
  EXPECT_EQ(stat(logDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  s_theLog.Clean();
}

}  // namespace
