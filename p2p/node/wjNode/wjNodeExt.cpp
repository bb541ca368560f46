// The process-wide context hook that hears when the node's threads start and stop.
#include <atomic>
#include "p2p/node/wjNode/wjNodeExt.h"

namespace {
// Holds one process-wide hook in an atomic pointer and forwards start and stop notices and
// parameter calls to it, returning 0 while none is set.
std::atomic<IWJContextProc*> s_pCtxProc{nullptr};
}

uint32_t wjContextSetProc(IWJContextProc* proc) {
  if (!proc) {
    s_pCtxProc.store(nullptr);
    return 1;
  }
  IWJContextProc* none = nullptr;
  // Succeeds only while no hook is set; a second one gets 0 until a null call clears the first.
  return s_pCtxProc.compare_exchange_strong(none, proc) ? 1 : 0;
}

uint32_t wjContextNotify(void* context, uint32_t stop, uint32_t thread) {
  IWJContextProc* p = s_pCtxProc.load();
  return p ? p->Notify(context, stop, thread) : 0;
}

uint32_t wjContextSetParam(void* context, uint32_t a, uint32_t b) {
  IWJContextProc* p = s_pCtxProc.load();
  return p ? p->SetParam(context, a, b) : 0;
}

uint32_t wjContextGetParam(void* context, uint32_t a, uint32_t* b) {
  IWJContextProc* p = s_pCtxProc.load();
  return p ? p->GetParam(context, a, b) : 0;
}
