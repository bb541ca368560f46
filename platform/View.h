// The view host: a tree of rectangular views with frame, bounds, sub-views and a screen scale,
// in place of the phone's view objects. A view that shows GL content returns its drawable from
// Drawable(); the window composes the tree on the main thread.
#pragma once
#include <mutex>
#include <vector>

namespace orv {

class GLDrawable;

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

// Autoresizing flags (the values views have always used).
enum : unsigned {
  kAutoresizeFlexibleWidth = 1u << 1,
  kAutoresizeFlexibleHeight = 1u << 4,
};

// The scale of the main screen (device pixels per view point). The window sets it.
float MainScreenScale();
void SetMainScreenScale(float scale);

// Guards the shape of every view tree (sub-view lists and superview links). The compositor holds
// it while it walks a tree, so a view removed from its superview is no longer being drawn.
std::recursive_mutex& ViewTreeMutex();

class View {
 public:
  View();
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Frame in the superview's coordinates. Setting it resizes flexible sub-views and lays out.
  // The geometry accessors may be called from any thread.
  void SetFrame(const Rect& frame);
  Rect Frame() const;
  // Bounds: origin (0, 0) and the frame's size.
  Rect Bounds() const;

  void SetAutoresizingMask(unsigned mask);
  unsigned AutoresizingMask() const;
  void SetContentScaleFactor(float scale);
  float ContentScaleFactor() const;
  void SetHidden(bool hidden);
  bool Hidden() const;
  // Background fill used by the compositor; alpha 0 draws nothing.
  void SetBackgroundColor(float r, float g, float b, float a);
  void BackgroundColor(float rgba[4]) const;

  // The superview does not own its sub-views.
  void AddSubview(View* child);
  void RemoveFromSuperview();
  View* Superview() const;
  std::vector<View*> Subviews() const;

  // The frame in the root view's coordinates.
  Rect FrameInRoot() const;

  // Called after the frame's size changed.
  virtual void LayoutSubviews() {}
  // GL content of the view, if any.
  virtual GLDrawable* Drawable() { return nullptr; }

 private:
  mutable std::recursive_mutex mutex_;
  Rect frame_;
  unsigned autoresizing_ = 0;
  float scale_ = 1.0f;
  bool hidden_ = false;
  float background_[4] = {0, 0, 0, 0};
  View* superview_ = nullptr;
  std::vector<View*> subviews_;
};

}  // namespace orv
