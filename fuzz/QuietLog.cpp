// Linked into every fuzz target: the log runs quiet (lines are made and masked, none is written),
// so a long run neither fills the disk nor spends its time writing.
#include "platform/Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::SetLogQuiet(true);
  return 0;
}
