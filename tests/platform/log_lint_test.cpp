// The one log stays the only way out: product code (Funclib, PlayCtrl, p2p, app, platform, sim)
// writes its diagnostics as records with a level, never straight to the console.
//
// The rule, line by line:
// - no printf, fprintf, puts, fputs, perror or vprintf calls, no std::cout, std::cerr or
//   std::clog, no fwrite or write to standard output or standard error: the log unit
//   (platform/Log.cpp) alone writes there;
// - no unlevelled log call (LogLine, SDK_LOG): a record names its level (orv::Log, LogError ...
//   LogTrace, LogText with a level) and the compiler refuses one without;
// - the hooks of the parts with a log of their own stay in those parts: the kit's wjLogOut and
//   dprintf_level in p2p/, the RTSP client's loge in Funclib/Rtsp/ (their hosts give each line
//   its level).
// Exempt: a line marked "lint: console" (on it or on the line before), which is output that is
// no log record: a program's usage text, a wrong option before anything starts, the line a
// simulator hands its starter; and tests, benchmarks and fuzz targets, which are no product.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
// GCC 12 at -O2 with the address checker warns that std::regex's own states "may be used
// uninitialized" (a false alarm inside the library's header): not for this file to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rule {
  const char* what;
  std::regex pattern;
  const char* allowedUnder;  // a folder where the pattern is the rule, or nullptr
};

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = {
      {"console output outside the log",
       std::regex(R"((^|[^\w])(std::)?(printf|fprintf|puts|fputs|perror|vprintf|vfprintf)\s*\()"), nullptr},
      {"console output outside the log", std::regex(R"(std::(cout|cerr|clog)\b)"), nullptr},
      {"console output outside the log", std::regex(R"(\bfwrite\s*\([^;]*\b(stdout|stderr)\b)"), nullptr},
      {"console output outside the log", std::regex(R"(\bwrite\s*\(\s*(1|2|STDOUT_FILENO|STDERR_FILENO)\s*,)"), nullptr},
      {"a log call without a level", std::regex(R"(\b(LogLine|SDK_LOG)\s*\()"), nullptr},
      {"the kit's log outside the kit", std::regex(R"(\b(wjLogOut|dprintf_level)\s*\()"), "p2p/"},
      {"the RTSP client's log outside it", std::regex(R"((^|[^\w])loge\s*\()"), "Funclib/Rtsp/"},
  };
  return rules;
}

// The code of a line: without what follows "//" (outside string literals) and without the
// contents of string literals, so that a text that names a call is no call.
std::string CodeOf(const std::string& line) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false, out += c;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    out += c;
  }
  return out;
}

// What the rules find in one file's text, as "path:line: what".
std::vector<std::string> Findings(const std::string& path, const std::string& text) {
  std::vector<std::string> found;
  if (path == "platform/Log.cpp") return found;  // the one log writes to the console
  std::istringstream in(text);
  std::string line, previous;
  int n = 0;
  bool inBlockComment = false;
  while (std::getline(in, line)) {
    ++n;
    const bool marked = line.find("lint: console") != std::string::npos ||
                        previous.find("lint: console") != std::string::npos;
    previous = line;
    std::string code = CodeOf(line);
    if (inBlockComment) {
      size_t end = code.find("*/");
      if (end == std::string::npos) continue;
      code = code.substr(end + 2);
      inBlockComment = false;
    }
    size_t start = code.find("/*");
    if (start != std::string::npos) {
      size_t end = code.find("*/", start + 2);
      if (end == std::string::npos) inBlockComment = true;
      code = code.substr(0, start) + (end == std::string::npos ? "" : code.substr(end + 2));
    }
    for (const Rule& r : Rules()) {
      if (!std::regex_search(code, r.pattern)) continue;
      if (r.allowedUnder && path.rfind(r.allowedUnder, 0) == 0) continue;
      if (marked && std::string(r.what) == "console output outside the log") continue;
      found.push_back(path + ":" + std::to_string(n) + ": " + r.what + ": " + line);
    }
  }
  return found;
}

TEST(LogLint, TheRulesFindWhatTheyForbidAndPassWhatIsAllowed) {
  struct Case {
    const char* path;
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {"Funclib/Cloud/CSInf.cpp", "  printf(\"CCSInf: x\\n\");\n", true},
      {"Funclib/Cloud/CSInf.cpp", "  std::fprintf(stderr, \"oops\\n\");\n", true},
      {"PlayCtrl/Player.cpp", "  std::cerr << \"x\";\n", true},
      {"app/x.cpp", "  fwrite(buf, 1, n, stdout);\n", true},
      {"app/x.cpp", "  write(STDERR_FILENO, m, n);\n", true},
      {"sim/x.cpp", "  orv::LogLine(\"no level\");\n", true},
      {"Funclib/NetSDK/x.cpp", "  SDK_LOG(\"no level\");\n", true},
      {"Funclib/Session/P2PStream.cpp", "  wjLogOut(0, \"kit\");\n", true},
      {"Funclib/Cloud/CSInf.cpp", "  loge(\"rtsp\");\n", true},
      {"p2p/node/wjMonitor.cpp", "  dprintf_level(0, \"monitor\");\n", false},
      {"Funclib/Rtsp/sock.cpp", "  loge(\"get host ip[%s] fail\\n\", host);\n", false},
      {"Funclib/Cloud/CSInf.cpp", "  std::snprintf(buf, sizeof buf, \"%d\", n);\n", false},
      {"Funclib/Cloud/CSInf.cpp", "  orv::LogWarn(kLogOwner, \"printf(%s)\", s);  // not printf(\n", false},
      {"app/main.cpp", "  std::printf(\"usage\\n\");  // lint: console\n", false},
      {"app/main.cpp", "  // lint: console: the handshake\n  std::printf(\"X=1\\n\");\n", false},
      {"app/main.cpp", "  /* printf(\"x\"); */\n", false},
      {"platform/Log.cpp", "  std::fwrite(line.data(), 1, line.size(), stdout);\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!Findings(c.path, c.text).empty(), c.found) << c.path << ": " << c.text;
}

TEST(LogLint, ProductCodeLogsOnlyThroughTheLog) {
  namespace fs = std::filesystem;
  const fs::path root = ORV_SOURCE_DIR;
  std::vector<std::string> found;
  int files = 0;
  for (const char* folder : {"Funclib", "PlayCtrl", "p2p", "app", "platform", "sim"}) {
    ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
      std::ifstream f(e.path());
      std::stringstream text;
      text << f.rdbuf();
      ++files;
      for (const std::string& l : Findings(fs::relative(e.path(), root).generic_string(), text.str())) found.push_back(l);
    }
  }
  EXPECT_GT(files, 100);
  std::string all;
  for (const std::string& l : found) all += l + "\n";
  EXPECT_TRUE(found.empty()) << found.size() << " lines write outside the log:\n" << all;
}

}  // namespace
