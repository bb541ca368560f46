// Headless defaults for these suites, set before any test runs (the environment of the test
// command may already choose other drivers, which then win).
#include <dlfcn.h>

#include <cstdlib>

namespace {
struct HeadlessEnv {
  HeadlessEnv() {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("MESA_GLES_VERSION_OVERRIDE", "2.0", 0);
    setenv("SDL_AUDIODRIVER", "disk", 0);
#if defined(__SANITIZE_ADDRESS__)
    // The software GL driver keeps a little memory for the process's life and is unloaded at
    // exit; kept loaded, its frames stay named and the suppression below can recognise them.
    dlopen("swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
#endif
  }
} g_headlessEnv;
}  // namespace

// Under ThreadSanitizer: the software GL driver (Mesa's llvmpipe) is not instrumented and its own
// worker threads and locks show up as races of their own; they are not ours to judge.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libLLVM\n"
         "race:libgallium\n"
         "race:swrast_dri.so\n"
         "race:libEGL_mesa.so\n"
         "race:libglapi.so\n"
         "race:libGLESv2.so\n"
         "thread:libgallium\n"
         "thread:swrast_dri.so\n"
         "deadlock:libgallium\n"
         "deadlock:swrast_dri.so\n";
}

// Under LeakSanitizer: what the software GL driver keeps until the process ends is not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\n"
         "leak:libgallium\n"
         "leak:libLLVM\n"
         "leak:libEGL_mesa.so\n";
}
