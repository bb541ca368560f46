/*
 * Lends the decoder luma buffers with spare room in front and behind, so a decoded picture can be
 * packed where it lies. Substitute swaps such a block in for a frame's own luma buffer, Find
 * recognises it again on the decoded frame, and FFmpeg's reference counting calls State::Release
 * when the last reference goes. Blocks move between the live and spare lists under one mutex.
 */
#include "PlayCtrl/PictureBufferPool.h"

#include <algorithm>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

namespace {
// Chroma sides are rounded up, so 5x3 needs 16 + 15 + 2 * (3 * 2) = 43 bytes.
size_t PackedBytes(int width, int height) {
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  return CPictureBufferPool::kHeadSize + w * h + 2 * cw * ch;
}
}  // namespace

struct CPictureBufferPool::State {
  struct Entry {
    uint8_t* base;
    size_t size;
    std::shared_ptr<State> owner;  // keeps the pool's state while a frame holds the block
  };
  std::mutex mutex;
  std::vector<Entry*> live;  // handed to frames
  std::vector<Entry*> spare; // returned, of size `spareSize`, for the next frame
  size_t spareSize = 0;

  // Only spare blocks can remain here, because every live one holds a reference that keeps this
  // state from being destroyed.
  ~State() {
    for (Entry* e : spare) {
      av_free(e->base);
      delete e;
    }
  }

  static void Release(void* opaque, uint8_t*) {
    Entry* e = static_cast<Entry*>(opaque);
    // Taking the reference out of the entry keeps a spare block from owning the state that lists
    // it. Declared before the lock, it also outlives the unlocking of the mutex.
    std::shared_ptr<State> owner = std::move(e->owner);
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->live.erase(std::remove(owner->live.begin(), owner->live.end(), e), owner->live.end());
    // A block of an earlier picture size no longer matches and is freed instead of kept.
    if (e->size == owner->spareSize && owner->spare.size() < static_cast<size_t>(kMaxBlocks)) {
      owner->spare.push_back(e);
      return;
    }
    av_free(e->base);
    delete e;
  }
};

CPictureBufferPool::CPictureBufferPool() : m_state(std::make_shared<State>()) {}

CPictureBufferPool::~CPictureBufferPool() = default;

bool CPictureBufferPool::Substitute(AVFrame* f, int width, int height) {
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return false;
  if (width <= 0 || height <= 0 || f->linesize[0] != width) return false;
  // The default allocator gives each plane a buffer of its own, starting at the plane.
  if (!f->buf[0] || !f->buf[1] || f->data[0] != f->buf[0]->data) return false;
  const size_t lumaBytes = f->buf[0]->size;
  if (lumaBytes < static_cast<size_t>(width) * height) return false;
  // For 1920x1080 the packed picture without its head is 3110400 bytes, so the block has at least
  // 3110464.
  const size_t size = kLumaOffset + std::max(lumaBytes, PackedBytes(width, height) - kHeadSize);

  State& st = *m_state;
  State::Entry* e = nullptr;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.live.size() >= static_cast<size_t>(kMaxBlocks)) return false;
    if (size != st.spareSize) {  // a new picture size: blocks of the old one are not kept
      for (State::Entry* old : st.spare) {
        av_free(old->base);
        delete old;
      }
      st.spare.clear();
      st.spareSize = size;
    }
    if (!st.spare.empty()) {
      e = st.spare.back();
      st.spare.pop_back();
    }
  }
  if (!e) {
    uint8_t* base = static_cast<uint8_t*>(av_malloc(size));
    if (!base) return false;
    e = new State::Entry{base, size, nullptr};
  }
  e->owner = m_state;
  AVBufferRef* ref = av_buffer_create(e->base + kLumaOffset, lumaBytes, &State::Release, e, 0);
  if (!ref) {
    // The entry is not in the live list yet; Release then just keeps it as a spare or frees it.
    State::Release(e, nullptr);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.live.push_back(e);
  }
  // The old buffer is dropped only once nothing can fail, which leaves the frame untouched on
  // every false return.
  av_buffer_unref(&f->buf[0]);
  f->buf[0] = ref;
  f->data[0] = ref->data;
  return true;
}

bool CPictureBufferPool::Find(const AVFrame* f, Block* block) const {
  if (!f->buf[0] || f->width <= 0 || f->height <= 0) return false;
  void* opaque = av_buffer_get_opaque(f->buf[0]);
  State& st = *m_state;
  size_t size;
  uint8_t* base;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // The opaque pointer may belong to another allocator, so it is compared with the live entries
    // and not dereferenced before a match.
    auto it = std::find(st.live.begin(), st.live.end(), static_cast<State::Entry*>(opaque));
    if (it == st.live.end()) return false;
    size = (*it)->size;
    base = (*it)->base;
  }
  uint8_t* luma = base + kLumaOffset;
  // Cropped from the top or the left, the picture no longer starts at the block's luma plane.
  if (f->buf[0]->data != luma || f->data[0] != luma || f->linesize[0] != f->width) return false;
  const size_t room = size - (kLumaOffset - kHeadSize);
  const size_t lumaBytes = f->buf[0]->size;
  if (PackedBytes(f->width, f->height) > room || static_cast<size_t>(f->width) * f->height > lumaBytes) return false;
  block->luma = luma;
  block->room = room;
  block->lumaBytes = lumaBytes;
  return true;
}
