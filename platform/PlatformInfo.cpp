#include <SDL.h>

// Names the platform parts in use, for the demo's start-up lines.
extern "C" int orvPlatformSdlVersion(void) {
  SDL_version v;
  SDL_GetVersion(&v);
  return v.major * 10000 + v.minor * 100 + v.patch;
}
