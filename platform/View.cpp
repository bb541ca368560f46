/*
 * Keeps a tree of non-owning view links and the geometry the compositor reads from it.
 * ViewTreeMutex() guards the links of all views, and each view's mutex_ guards its own frame,
 * mask, scale, hidden flag and colour; where both are needed the tree mutex is taken first. A size
 * change in SetFrame() runs down through flexible sub-views, and LayoutSubviews() is called once
 * the children have their new sizes.
 */
#include "platform/View.h"

#include <algorithm>
#include <atomic>

namespace orv {
namespace {
std::atomic<float> g_screenScale{1.0f};
}

float MainScreenScale() { return g_screenScale.load(); }
void SetMainScreenScale(float scale) { g_screenScale.store(scale > 0 ? scale : 1.0f); }

// Allocated once and not freed, so views destroyed during program exit can still lock it.
std::recursive_mutex& ViewTreeMutex() {
  static std::recursive_mutex* m = new std::recursive_mutex();
  return *m;
}

View::View() = default;

// Unlinks the view in both directions; the sub-views live on without a superview, since the tree
// does not own them.
View::~View() {
  std::lock_guard<std::recursive_mutex> tree(ViewTreeMutex());
  RemoveFromSuperview();
  for (View* c : subviews_) c->superview_ = nullptr;
  subviews_.clear();
}

void View::SetFrame(const Rect& frame) {
  std::lock_guard<std::recursive_mutex> tree(ViewTreeMutex());
  Rect old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    old = frame_;
    frame_ = frame;
  }
  const std::vector<View*>& children = subviews_;
  float dw = frame.width - old.width, dh = frame.height - old.height;
  // A pure move stops here: sub-view frames are relative to this view, so they stay right.
  if (dw == 0 && dh == 0) return;
  for (View* c : children) {
    unsigned mask = c->AutoresizingMask();
    if (!(mask & (kAutoresizeFlexibleWidth | kAutoresizeFlexibleHeight))) continue;
    Rect f = c->Frame();
    // A flexible child takes the whole change: a parent going from 100 to 140 wide makes a child
    // of 30 wide 70, and shrinking stops at 0.
    if (mask & kAutoresizeFlexibleWidth) f.width = std::max(0.0f, f.width + dw);
    if (mask & kAutoresizeFlexibleHeight) f.height = std::max(0.0f, f.height + dh);
    c->SetFrame(f);
  }
  LayoutSubviews();
}

Rect View::Frame() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frame_;
}

Rect View::Bounds() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Rect b;
  b.width = frame_.width;
  b.height = frame_.height;
  return b;
}

void View::SetAutoresizingMask(unsigned mask) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  autoresizing_ = mask;
}

unsigned View::AutoresizingMask() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return autoresizing_;
}

void View::SetContentScaleFactor(float scale) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  scale_ = scale > 0 ? scale : 1.0f;
}

float View::ContentScaleFactor() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return scale_;
}

void View::SetHidden(bool hidden) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  hidden_ = hidden;
}

bool View::Hidden() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return hidden_;
}

void View::SetBackgroundColor(float r, float g, float b, float a) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  background_[0] = r;
  background_[1] = g;
  background_[2] = b;
  background_[3] = a;
}

void View::BackgroundColor(float rgba[4]) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::copy(background_, background_ + 4, rgba);
}

void View::AddSubview(View* child) {
  if (!child || child == this) return;
  std::lock_guard<std::recursive_mutex> tree(ViewTreeMutex());
  // Leaving the old superview first keeps a child in one list at most; adding it again moves it to
  // the end of the list.
  child->RemoveFromSuperview();
  subviews_.push_back(child);
  child->superview_ = this;
}

void View::RemoveFromSuperview() {
  std::lock_guard<std::recursive_mutex> tree(ViewTreeMutex());
  View* parent = superview_;
  superview_ = nullptr;
  if (!parent) return;
  auto& v = parent->subviews_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

View* View::Superview() const {
  std::lock_guard<std::recursive_mutex> tree(ViewTreeMutex());
  return superview_;
}

std::vector<View*> View::Subviews() const {
  std::lock_guard<std::recursive_mutex> tree(ViewTreeMutex());
  return subviews_;
}

Rect View::FrameInRoot() const {
  Rect r = Frame();
  // Adds each ancestor's origin, the root's included: (10, 5) inside a superview at (20, 30) gives
  // (30, 35).
  for (View* p = Superview(); p; p = p->Superview()) {
    Rect pf = p->Frame();
    r.x += pf.x;
    r.y += pf.y;
  }
  return r;
}

}  // namespace orv
