// The application's one window: an SDL2 window with an OpenGL ES 2.0 context, a root view, and
// a compositor that draws the view tree's backgrounds and GL drawables on the main thread.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/View.h"

struct SDL_Window;

namespace orv {

class Window {
 public:
  // Starts SDL's video (once per process) and opens the window. Null with a log line on failure.
  static std::unique_ptr<Window> Create(const char* title, int width, int height);
  ~Window();

  // True when there is no display to show a window on; Create() then uses SDL's offscreen driver.
  static bool NoDisplay();
  // The video driver in use ("x11", "wayland", "offscreen", ...).
  static std::string VideoDriver();

  SDL_Window* SdlWindow() const { return window_; }
  void* SdlContext() const { return context_; }
  View* RootView() { return &root_; }
  int Width() const;
  int Height() const;

  // Makes the window's context current on the calling (main) thread.
  bool MakeCurrent();
  // Clears the window to a colour (starts a frame).
  void Clear(float r, float g, float b);
  // Draws the view tree over whatever the frame holds so far.
  void ComposeViews();
  // Writes the current frame (before Swap) as a PNG file. Rows from the top.
  bool WritePng(const std::string& path);
  // The current frame as RGBA rows from the top.
  bool ReadPixels(std::vector<unsigned char>* rgba);
  void Swap();

 private:
  Window() = default;
  void ComposeView(View* v, float originX, float originY);
  bool EnsureCompositor();
  void DrawQuad(int px, int py, int pw, int ph);

  SDL_Window* window_ = nullptr;
  void* context_ = nullptr;
  void* eglContext_ = nullptr;
  View root_;
  unsigned program_ = 0, solid_ = 0;
  int uTexture_ = -1, uColor_ = -1;
};

// Writes RGBA rows (from the top) as a PNG file.
bool WritePngFile(const std::string& path, const unsigned char* rgba, int width, int height);

}  // namespace orv
