#include <cstdio>

#include <libavcodec/version.h>
extern "C" const char* FC_LibraryVersion(void);
extern "C" const char* PC_LibraryVersion(void);
extern "C" const char* wjKitVersionText(void);

int main() {
  std::printf("%s\n%s\n%s\n", FC_LibraryVersion(), PC_LibraryVersion(), wjKitVersionText());
  std::printf("libavcodec %d.%d.%d\n", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO);
  return 0;
}
