// The one log: what a setting shows, one line per record, what sinks and the capture fixture see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/KitLog.h"
#include "platform/Log.h"
#include "tests/support/LogCapture.h"

namespace {

using orv::Level;
using orv::LogOwner;

// Standard output while it lives, for the lines the console shows.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(fileno(stdout));
    dup2(fileno(file_), fileno(stdout));
  }
  ~StdoutCapture() { Text(); }
  std::string Text() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, fileno(stdout));
      close(saved_);
      saved_ = -1;
      std::rewind(file_);
      for (int ch; (ch = std::fgetc(file_)) != EOF;) text_.push_back(static_cast<char>(ch));
      std::fclose(file_);
    }
    return text_;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { orv::ResetLogSpec(); }
};

TEST_F(LogTest, TheSettingChoosesWhatIsShownPerOwner) {
  struct Case {
    const char* spec;
    LogOwner owner;
    Level shown;
  };
  const Case cases[] = {
      {"", LogOwner::Cloud, Level::Info},
      {"warning", LogOwner::Cloud, Level::Warning},
      {"warn", LogOwner::Kit, Level::Warning},
      {"debug", LogOwner::Play, Level::Debug},
      {"error,kit=trace", LogOwner::Kit, Level::Trace},
      {"error,kit=trace", LogOwner::Cloud, Level::Error},
      {"kit=debug", LogOwner::Kit, Level::Debug},
      {"kit=debug", LogOwner::Sdk, Level::Info},  // owners not named take info
      {"trace, p2p = warning ", LogOwner::P2p, Level::Warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    ASSERT_TRUE(orv::SetLogSpec(c.spec));
    EXPECT_EQ(orv::ShownLevel(c.owner), c.shown);
  }
}

TEST_F(LogTest, AWrongSettingIsRefusedSayingWhyAndChangesNothing) {
  ASSERT_TRUE(orv::SetLogSpec("debug"));
  const char* const wrong[][2] = {{"loud", "\"loud\" is no level"},
                                  {"info,camera=debug", "\"camera\" is no owner (app, sdk, cloud"},
                                  {"info,kit=much", "\"much\" is no level"},
                                  {"kit=debug,warning", "\"warning\" is no level"}};
  for (const auto& w : wrong) {
    std::string why;
    EXPECT_FALSE(orv::SetLogSpec(w[0], &why)) << w[0];
    EXPECT_NE(why.find(w[1]), std::string::npos) << why;
    EXPECT_EQ(orv::ShownLevel(LogOwner::Kit), Level::Debug) << w[0];
  }
}

// The environment's choice: ORVANTA_LOG first, else the older ORVANTA_DEBUG.
TEST_F(LogTest, TheEnvironmentChoosesWithOrvantaLogBeforeOrvantaDebug) {
  struct Case {
    const char* log;
    const char* debug;
    Level shown;
  };
  const Case cases[] = {{nullptr, nullptr, Level::Info}, {nullptr, "0", Level::Info}, {nullptr, "1", Level::Debug},
                        {nullptr, "2", Level::Trace},   {"warning", "2", Level::Warning}, {"sdk=error", nullptr, Level::Info}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.log ? c.log : "-") + " / " + (c.debug ? c.debug : "-"));
    if (c.log) setenv("ORVANTA_LOG", c.log, 1); else unsetenv("ORVANTA_LOG");
    if (c.debug) setenv("ORVANTA_DEBUG", c.debug, 1); else unsetenv("ORVANTA_DEBUG");
    orv::ResetLogSpec();
    EXPECT_EQ(orv::ShownLevel(LogOwner::Cloud), c.shown);
  }
  unsetenv("ORVANTA_LOG");
  unsetenv("ORVANTA_DEBUG");
}

// One line per record, with level and owner; a document keeps its line breaks visible; a
// terminal control sequence from outside arrives harmless.
TEST_F(LogTest, EachRecordIsOneLineWithLevelAndOwner) {
  ASSERT_TRUE(orv::SetLogSpec("info"));
  StdoutCapture out;
  orv::LogWarn(LogOwner::Cloud, "CCSInf: connection refused by %s:%d.", "127.0.0.2", 80);
  orv::LogInfo(LogOwner::Sdk, "FC_Login resutl:%d", 0);
  orv::LogDebug(LogOwner::Sdk, "not shown at info");
  orv::LogText(Level::Error, LogOwner::P2p, "p2p: got <?xml?>\n<A>\r\n</A>\n\n");
  orv::LogInfo(LogOwner::Kit, "evil \x1b[2J\ttab");
  EXPECT_EQ(out.Text(),
            "warn  [cloud] CCSInf: connection refused by 127.0.0.2:80.\n"
            "info  [sdk] FC_Login resutl:0\n"
            "error [p2p] p2p: got <?xml?>\\n<A>\\r\\n</A>\n"
            "info  [kit] evil \\x1b[2J\ttab\n");
}

// A sink gets what it asked for whatever is shown; one that follows the console gets what is
// shown as well; quiet, the console writes nothing while sinks still see every record.
TEST_F(LogTest, SinksSeeTheirLevelsAndQuietSilencesOnlyTheConsole) {
  ASSERT_TRUE(orv::SetLogSpec("warning,kit=debug"));
  orvtest::LogCapture all;
  std::vector<std::string> seen;
  int pane = orv::AddLogSink([](const orv::LogRecord& r, void* u) {
    static_cast<std::vector<std::string>*>(u)->push_back(std::string(orv::LevelName(r.level)) + " " + r.text);
  }, &seen, Level::Info, true);
  ASSERT_NE(pane, 0);
  StdoutCapture out;
  orv::SetLogQuiet(true);
  orv::LogTrace(LogOwner::Play, "per frame %d", 1);
  orv::LogDebug(LogOwner::Kit, "kit detail");
  orv::LogInfo(LogOwner::Sdk, "signed in");
  orv::LogWarn(LogOwner::Rtsp, "refused");
  orv::SetLogQuiet(false);
  orv::LogWarn(LogOwner::Rtsp, "spoken");
  orv::RemoveLogSink(pane);
  orv::LogWarn(LogOwner::Rtsp, "after the pane");
  EXPECT_EQ(out.Text(), "warn  [rtsp] spoken\nwarn  [rtsp] after the pane\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"debug kit detail", "info signed in", "warning refused", "warning spoken"}));
  EXPECT_EQ(all.Lines().size(), 6u);
  EXPECT_TRUE(all.HasLine("per frame 1"));
  Level l;
  ASSERT_TRUE(all.LevelOf("kit detail", &l));
  EXPECT_EQ(l, Level::Debug);
  EXPECT_TRUE(all.Warned("refused"));
  EXPECT_FALSE(all.Warned("signed in"));
  EXPECT_EQ(all.AtOrAbove(Level::Warning).front(), "warn  [rtsp] refused");
}

// Nothing is formatted for a record that goes nowhere; long texts reach a sink whole.
TEST_F(LogTest, ARecordThatGoesNowhereIsNotMadeAndLongOnesAreWhole) {
  ASSERT_TRUE(orv::SetLogSpec("warning"));
  EXPECT_FALSE(orv::LogOn(Level::Debug, LogOwner::Cloud));
  {
    orvtest::LogCapture capture(Level::Debug);
    EXPECT_TRUE(orv::LogOn(Level::Debug, LogOwner::Cloud));
    EXPECT_FALSE(orv::LogOn(Level::Trace, LogOwner::Cloud));
    orv::SetLogQuiet(true);
    orv::LogText(Level::Debug, LogOwner::Cloud, std::string(3000, 'x'));
    orv::SetLogQuiet(false);
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].size(), 3000u);
  }
  EXPECT_FALSE(orv::LogOn(Level::Debug, LogOwner::Cloud));
  // A sink that follows the console makes nothing the console would not show.
  int pane = orv::AddLogSink([](const orv::LogRecord&, void*) {}, nullptr, Level::Warning, true);
  EXPECT_FALSE(orv::LogOn(Level::Debug, LogOwner::Cloud));
  EXPECT_TRUE(orv::LogOn(Level::Warning, LogOwner::Cloud));
  orv::RemoveLogSink(pane);
}

}  // namespace

namespace {

// The kit's lines reach the host with the level they were written at; the table names the
// monitor's failures among its state changes and the per-packet lines.
TEST(KitLog, EachKitLineIsShownAtTheLevelItsHostGivesIt) {
  const unsigned kMonitor = 0xFFFFFFFFu;
  struct Case {
    unsigned host, kit;
    const char* line;
    Level level;
  };
  const Case cases[] = {
      {0, 0, "2026-01-01,00:00:00: Node: Initialize: Attach WJ_CLASS_Peer failed!\r\n", Level::Warning},
      {0, 1, "2026-01-01,00:00:00: Node: Initialize: success\r\n", Level::Debug},
      {0, 2, "2026-01-01,00:00:00: Socket: send failed\r\n", Level::Debug},  // the kit's own level wins
      {0, 3, "2026-01-01,00:00:00: SocketProc: SockMainReply.\r\n", Level::Debug},
      {0, 3, "2026-01-01,00:00:00: SocketProc: send failed\r\n", Level::Debug},
      {0, kMonitor, "2026-01-01,00:00:00: Monitor: NodeStart success\n", Level::Debug},
      {0, kMonitor, "2026-01-01,00:00:00: CWJMonitor::Write, no peer, out of step. Peer=x\n", Level::Warning},
      {0, kMonitor, "2026-01-01,00:00:00: CWJMonitorNode::DataRead, iErr=24\n", Level::Debug},
      {0, kMonitor, "2026-01-01,00:00:00: Monitor::MsgDataEvent, read event. no sync\n", Level::Warning},
      {0, kMonitor, "2026-01-01,00:00:00: Monitor::MsgDataEvent, read event before the connect, kept\n", Level::Debug},
      {0, kMonitor, "2026-01-01,00:00:00: Monitor: NodeStart: Login failed\n", Level::Warning},
      {1, kMonitor, "2026-01-01,00:00:00: CWJMonitor::Read, uSessID=1\n", Level::Trace},
  };
  for (const Case& c : cases) EXPECT_EQ(orv::KitLineLevel(c.host, c.kit, c.line), c.level) << c.line;
  orvtest::LogCapture capture;
  orv::LogKitLine(LogOwner::Sim, "P2PCameraKit: ", 0, 1, "2026-01-01,00:00:00: Node: Initialize: success\r\n");
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].text, "P2PCameraKit: 2026-01-01,00:00:00: Node: Initialize: success");
  EXPECT_EQ(capture.Records()[0].owner, LogOwner::Sim);
}

}  // namespace
