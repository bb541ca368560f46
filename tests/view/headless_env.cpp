// Headless defaults for these suites, set before any test runs (the environment of the test
// command may already choose other drivers, which then win).
#include <cstdlib>

namespace {
struct HeadlessEnv {
  HeadlessEnv() {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("MESA_GLES_VERSION_OVERRIDE", "2.0", 0);
    setenv("SDL_AUDIODRIVER", "disk", 0);
  }
} g_headlessEnv;
}  // namespace
