#include "Funclib/Rtsp/mem.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Funclib/Rtsp/err.h"
#include "Funclib/Rtsp/memshare.h"

namespace rtsp {
namespace {

// Slot allocation is shared by the stream threads of all sessions: one lock for the table.
std::mutex g_poolLock;
bool g_inited = false;
// memdeinit came while slots were in use: the pool goes with the last one returned.
bool g_releasePending = false;
int g_channels = 16;
uint64_t g_total = 16ull * kPoolBytesPerChannel;
memsh_region_ g_region = {-1, nullptr, 0};
stream_slot_* g_slots = nullptr;

void range(int kind, int* first, int* count) {
  int n = g_channels;
  switch (kind) {
    case STREAM_MAIN: *first = 0; *count = n; break;
    case STREAM_SUB: *first = n; *count = n; break;
    default: *first = 2 * n; *count = 2 * n; break;
  }
}

void release() {
  memshCloseAndDelete(&g_region);
  std::free(g_slots);
  g_slots = nullptr;
  g_inited = false;
  g_releasePending = false;
}

bool anyinuse() {
  for (int i = 0; i < 4 * g_channels; ++i)
    if (g_slots[i].inuse) return true;
  return false;
}

}  // namespace

int meminit(int n) {
  std::lock_guard<std::mutex> lock(g_poolLock);
  if (g_inited) {
    g_releasePending = false;  // wanted again before the last slot came back: it stays
    return 1;
  }
  if (n >= 1 && n <= 64) {
    g_channels = n;
    g_total = static_cast<uint64_t>(n) * kPoolBytesPerChannel;
  }
  auto* slots = static_cast<stream_slot_*>(std::calloc(4u * static_cast<unsigned>(g_channels), sizeof(stream_slot_)));
  if (!slots) {
    loge("alloc mem for rtsp client fail\n");
    return -1;
  }
  if (memshCreateAndOpen(&g_region, "/etc/init.d/rcS", g_total) != 0) {
    loge("memshCreateAndOpen fail\n");
    std::free(slots);
    return -1;
  }
  uint8_t* p = static_cast<uint8_t*>(g_region.addr);
  int i = 0;
  for (int k = 0; k < g_channels; ++k, ++i) {
    slots[i] = {0, p, kMainSlotBytes, 0, 0, kMainReserve};
    p += kMainSlotBytes;
  }
  for (int k = 0; k < g_channels; ++k, ++i) {
    slots[i] = {0, p, kSubSlotBytes, 0, 0, kSubReserve};
    p += kSubSlotBytes;
  }
  for (int k = 0; k < 2 * g_channels; ++k, ++i) {
    slots[i] = {0, p, kAudioSlotBytes, 0, 0, kAudioReserve};
    p += kAudioSlotBytes;
  }
  g_slots = slots;
  g_inited = true;
  return 1;
}

stream_slot_* allocstream(int kind) {
  if (kind < STREAM_MAIN || kind > STREAM_AUDIO) {
    loge("allocstream, unkown stream:%d\n", kind);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_poolLock);
  if (g_inited && !g_releasePending) {
    int first, count;
    range(kind, &first, &count);
    for (int i = first; i < first + count; ++i) {
      stream_slot_* s = &g_slots[i];
      if (!s->inuse) {
        s->inuse = 1;
        s->wpos = 0;
        s->rstart = 0;
        // Zeros already, and not resident: the region starts so, and a returned slot gives its
        // pages back. A session holds only what its frames have reached.
        return s;
      }
    }
  }
  loge("allocstream, alloc fail\n");
  return nullptr;
}

void freestream(stream_slot_* slot) {
  if (!slot) return;
  std::lock_guard<std::mutex> lock(g_poolLock);
  // Only a slot of the pool that stands: never one of a pool already released.
  if (!g_inited || slot < g_slots || slot >= g_slots + 4 * g_channels) return;
  slot->inuse = 0;
  slot->wpos = 0;
  slot->rstart = 0;
  // A stopped session's frames are not kept resident; the next session finds the slot zeroed.
  if (memshDiscard(slot->buf, slot->size) != 0) std::memset(slot->buf, 0, slot->size);
  if (g_releasePending && !anyinuse()) release();
}

void memdeinit() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  if (!g_inited) return;
  // A session still writing into its slots keeps the pool until it returns them; no slot is
  // handed out meanwhile.
  if (anyinuse()) {
    g_releasePending = true;
    loge("memdeinit: stream slots still in use, the pool goes with the last one\n");
    return;
  }
  release();
}

int memchannels() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  return g_channels;
}
uint64_t memtotalsize() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  return g_total;
}
bool memexists() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  return g_inited;
}

}  // namespace rtsp
