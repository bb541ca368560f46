/*
 * Builds, saves and reloads a settings document of nested named elements, then checks how the
 * sandbox derives its directories from it. A CWJSetting must be loaded before values can be set,
 * read or saved, and Clean takes it back to the unloaded state. wjSandboxSetHome stores a path in
 * the settings file under the user's home, and wjSandboxGetHome reads it back but falls back to
 * that home when the path is no directory. CWJSandbox puts its root and sub directories below the
 * result. The process-wide functions at the end are tested against the process home instead.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <fstream>
#include <string>

#include "tests/wjkit/KitTestHome.h"
#include "p2p/transport/wjSandbox.h"
#include "p2p/transport/wjSetting.h"
#include "p2p/transport/wjUtil.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. The extra
// parentheses keep the line from being parsed as a function declaration.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller goes on. Old content is truncated.
void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(WjSetting, PathIsHomeSlashFile) {
  kittest::TempDir home;
  kittest::ScopedHome h(home.path());
  char buf[1024];
  ASSERT_EQ(wjDefSettingPath(buf, sizeof buf), 1u);
  EXPECT_EQ(std::string(buf), home / "wjSetting.cfg");
  // The slash and "wjSetting.cfg" take 1 + 13 = 14 characters, so 14 more than the home leaves no
  // byte for the NUL and 15 is the exact fit.
  EXPECT_EQ(wjDefSettingPath(buf, static_cast<uint32_t>(home.path().size() + 14)), 0u) << "no room for the NUL";
  EXPECT_EQ(wjDefSettingPath(buf, static_cast<uint32_t>(home.path().size() + 15)), 1u);
}

TEST(WjSetting, ValueSetBuildsTheDocumentAndSaveWritesIt) {
  kittest::TempDir home;
  std::string file = home / "wjSetting.cfg";
  CWJSetting s;
  ASSERT_EQ(s.Load(file.c_str()), 1u) << "a missing file is an empty document";
  EXPECT_EQ(s.ValueGet("SANDBOX.Home"), nullptr);
  ASSERT_EQ(s.ValueSet("SANDBOX.Home", "/x"), 1u);
  EXPECT_STREQ(s.Document()->CStr(), "(SANDBOX)[]{(Home)[]{/x}}");
  ASSERT_EQ(s.ValueSet("SANDBOX.Home", "/y(1)"), 1u);
  // A second set replaces the value and adds no second element. Parentheses are stored as &A and
  // &B, since a plain one would read as the start or end of an element name.
  EXPECT_STREQ(s.Document()->CStr(), "(SANDBOX)[]{(Home)[]{/y&A1&B}}");
  ASSERT_EQ(s.ValueSet("SANDBOX.Other", "o"), 1u);
  ASSERT_EQ(s.ValueSet("NET.Proxy.Port", "8080"), 1u);
  // Missing levels of a dotted key are created on the way, and new elements go after their
  // existing siblings.
  EXPECT_STREQ(s.Document()->CStr(), "(SANDBOX)[]{(Home)[]{/y&A1&B}(Other)[]{o}}(NET)[]{(Proxy)[]{(Port)[]{8080}}}");
  ASSERT_EQ(s.Save(), 1u);
  EXPECT_EQ(ReadAll(file), s.Document()->CStr());

  CWJSetting back;
  ASSERT_EQ(back.Load(file.c_str()), 1u);
  EXPECT_STREQ(back.ValueGet("SANDBOX.Home"), "/y(1)");
  EXPECT_STREQ(back.ValueGet("NET.Proxy.Port"), "8080");
  EXPECT_STREQ(back.ValueGet("NET.Proxy"), "") << "an element without text content";
  // A null pointer means that the element does not exist, while the empty string above means it
  // exists without text; callers can tell the two apart.
  EXPECT_EQ(back.ValueGet("NET.None"), nullptr);
}

TEST(WjSetting, OverLongKeysAndNamesChangeNothing) {
  kittest::TempDir home;
  CWJSetting s;
  ASSERT_EQ(s.Load((home / "cfg").c_str()), 1u);
  ASSERT_EQ(s.ValueSet("A.B", "1"), 1u);
  const std::string before = s.Document()->CStr();
  // One more than the longest name allowed, which is the 63 characters accepted at the end.
  std::string name64(64, 'n');
  std::string key256 = "A." + std::string(60, 'k') + "." + std::string(60, 'k') + "." + std::string(60, 'k') + "." +
                       std::string(60, 'k') + ".zzzzzzzzzz";
  // The parts of this key are all short enough as names, so its refusal tests the limit on the
  // whole key: 2 + 4 * 60 + 3 + 11 = 256.
  ASSERT_EQ(key256.size(), 256u);
  // The long name in the middle of "C.….D" matters most: a set that creates levels before checking
  // them all would leave an empty C behind. The last two keys contain empty names.
  std::string keep[] = {name64, "A." + name64, key256, "C." + name64 + ".D", "A..B", ""};
  for (const auto& k : keep) {
    EXPECT_EQ(s.ValueSet(k.c_str(), "v"), 0u) << k.size();
    EXPECT_EQ(std::string(s.Document()->CStr()), before) << k.size();
  }
  std::string name63(63, 'm');
  EXPECT_EQ(s.ValueSet(("A." + name63).c_str(), "ok"), 1u);
}

TEST(WjSetting, LoadSaveAndCleanStates) {
  kittest::TempDir home;
  std::string file = home / "cfg";
  WriteAll(file, "(SANDBOX)[]{(Home)[]{/from/file}}");
  CWJSetting s;
  EXPECT_EQ(s.Save(), 0u) << "nothing loaded";
  EXPECT_EQ(s.ValueSet("a", "b"), 0u);
  EXPECT_EQ(s.ValueGet("a"), nullptr);
  ASSERT_EQ(s.Load(file.c_str()), 1u);
  EXPECT_STREQ(s.ValueGet("SANDBOX.Home"), "/from/file");
  s.Clean();
  EXPECT_EQ(s.Save(), 0u) << "Save after Clean";
  // Saving an empty document empties the file and reports no bytes written.
  CWJSetting e;
  ASSERT_EQ(e.Load((home / "empty").c_str()), 1u);
  // Written after the load, so e still holds an empty document and the save has something to
  // erase.
  WriteAll(home / "empty", "old");
  EXPECT_EQ(e.Save(), 0u);
  EXPECT_EQ(ReadAll(home / "empty"), "");
  // A directory in place of the file cannot be read.
  EXPECT_EQ(s.Load(home.path().c_str()), 0u);
  // A missing file gives an empty document, but a failed load must leave none, or a later save
  // could go ahead as if the load had worked.
  EXPECT_EQ(s.Document(), nullptr);
}

// A save that cannot write the whole document (here a file size limit stops
// it half way) reports failure and leaves the file that was there intact.
TEST(WjSetting, FailedSaveKeepsTheOldFile) {
  kittest::TempDir home;
  const std::string file = home / "wjSetting.cfg";
  const std::string old = "(SANDBOX)[]{(Home)[]{/old}}";
  WriteAll(file, old);
  // The size limit is set in a child process, because it would otherwise stay in force for the
  // tests that follow.
  pid_t pid = fork();
  if (pid == 0) {
    // The default action of SIGXFSZ ends the process; when it is ignored, the write fails with an
    // error that Save can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is the old document's 27 bytes. The new one needs 21 + 64 + 2 = 87, so its write
    // starts and then breaks off.
    struct rlimit lim = {static_cast<rlim_t>(old.size()), static_cast<rlim_t>(old.size())};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
    CWJSetting s;
    if (!s.Load(file.c_str())) _exit(11);
    if (!s.ValueSet("SANDBOX.Home", std::string(64, 'n').c_str())) _exit(12);
    // _exit leaves without running the exit handlers and stream flushes copied from the parent.
    // Codes 10 to 12 tell a failed preparation from a wrong result of Save.
    _exit(s.Save() == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a short write reported success";
  EXPECT_EQ(ReadAll(file), old);
  EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0) << "no work file left behind";

  // Through a link, the file the link names is replaced and the link stays.
  const std::string real = home / "real.cfg";
  WriteAll(real, old);
  // symlink fails when the path already exists, so the plain file has to go first.
  std::remove(file.c_str());
  ASSERT_EQ(symlink(real.c_str(), file.c_str()), 0);
  CWJSetting s;
  ASSERT_EQ(s.Load(file.c_str()), 1u);
  ASSERT_EQ(s.ValueSet("SANDBOX.Home", "/new"), 1u);
  ASSERT_EQ(s.Save(), 1u);
  EXPECT_EQ(ReadAll(real), "(SANDBOX)[]{(Home)[]{/new}}");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(WjSandbox, SubDirectoryUnderHomeIsMadeOnDemand) {
  kittest::TempDir home;
  kittest::ScopedHome h(home.path());
  CWJSandbox box;
  char buf[1024];
  EXPECT_EQ(box.GetSub("Log", buf, sizeof buf, 0), 0u) << "missing and not to be made";
  EXPECT_TRUE(IsDir(home / "Corvanet")) << "the root is made all the same";
  EXPECT_FALSE(IsDir(home / "Corvanet/Log"));
  ASSERT_EQ(box.GetSub("Log", buf, sizeof buf, 1), 1u);
  EXPECT_EQ(std::string(buf), home / "Corvanet/Log");
  EXPECT_TRUE(IsDir(buf));
  // A buffer of 5 receives 4 characters and the NUL and still counts as success, so a caller
  // cannot see the cut from the return value.
  ASSERT_EQ(box.GetSub("Log", buf, 5, 0), 1u);
  EXPECT_EQ(std::string(buf), (home / "Corvanet/Log").substr(0, 4)) << "cut to size - 1";
  EXPECT_EQ(box.GetSub("Log", buf, 0, 0), 0u);
  char root[512];
  ASSERT_EQ(box.GetRootText(root, sizeof root), 1u);
  EXPECT_EQ(std::string(root), home / "Corvanet");
  // Unlike GetSub, this call fails when the text does not fit: the size given equals the length
  // and leaves no byte for the NUL.
  EXPECT_EQ(box.GetRootText(root, static_cast<uint32_t>(std::string(root).size())), 0u);
}

TEST(WjSandbox, HomeFromSettingsOnlyWhenItIsADirectory) {
  kittest::TempDir home, other;
  kittest::ScopedHome h(home.path());
  char buf[256];
  ASSERT_EQ(wjSandboxGetHome(buf, sizeof buf), 1u);
  EXPECT_EQ(std::string(buf), home.path()) << "no settings file";

  ASSERT_EQ(wjSandboxSetHome(other.path().c_str()), 1u);
  // The settings file stays in the user's home and names the other directory; it does not move
  // there with the sandbox.
  EXPECT_EQ(ReadAll(home / "wjSetting.cfg"), "(SANDBOX)[]{(Home)[]{" + other.path() + "}}");
  ASSERT_EQ(wjSandboxGetHome(buf, sizeof buf), 1u);
  EXPECT_EQ(std::string(buf), other.path());
  CWJSandbox box;
  char sub[1024];
  ASSERT_EQ(box.GetSub("Log", sub, sizeof sub, 1), 1u);
  EXPECT_EQ(std::string(sub), other / "Corvanet/Log");

  // Setting does not check the path, so this succeeds; the directory is tested when the home is
  // read.
  ASSERT_EQ(wjSandboxSetHome((home / "does-not-exist").c_str()), 1u);
  ASSERT_EQ(wjSandboxGetHome(buf, sizeof buf), 1u);
  EXPECT_EQ(std::string(buf), home.path()) << "a missing directory falls back to HOME";

  ASSERT_EQ(wjSandboxSetHome(other.path().c_str()), 1u);
  // Equal lengths are needed here: a shorter user's home would fit the buffer, and the fallback
  // would then turn the expected failure into a success.
  ASSERT_EQ(other.path().size(), home.path().size());
  EXPECT_EQ(wjSandboxGetHome(buf, static_cast<uint32_t>(other.path().size())), 0u)
      << "too long for the buffer, and so is the user's home";
}

TEST(WjSandbox, OverLongHomeIsAFailureNotACutPath) {
  // This makes 265 characters, too many for the 256-byte buffer below. The 1024 bytes given to
  // GetSub would hold the full path, so the caller's buffer is not what makes it fail.
  std::string longHome = "/tmp/" + std::string(260, 'h');
  kittest::ScopedHome h(longHome);
  CWJSandbox box;
  char buf[1024];
  EXPECT_EQ(box.GetSub("Log", buf, sizeof buf, 1), 0u);
  char home[256];
  EXPECT_EQ(wjSandboxGetHome(home, sizeof home), 0u);
}

TEST(WjSandbox, ProcessRootIsResolvedOnceUnderTheProcessHome) {
  char buf[1024];
  // The home is not redirected in this test, because the process-wide root keeps the directory it
  // was first resolved to, and a temporary one would be gone later.
  ASSERT_EQ(wjSandboxGetSub("Log", buf, sizeof buf, 1), 1u);
  EXPECT_EQ(std::string(buf), kittest::ProcessHome() + "/Corvanet/Log");
  ASSERT_EQ(wjSandboxGetRoot(buf, sizeof buf), 1u);
  EXPECT_EQ(std::string(buf), kittest::ProcessHome() + "/Corvanet");
  // The root is already in use by now, and a further init still reports success.
  EXPECT_EQ(wjSandboxInit(0), 1u);
  EXPECT_EQ(wjSandboxCheck("/anything"), 1u);
}

}  // namespace
