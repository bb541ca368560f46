/*
 * Opens an SDL window with an OpenGL ES 2.0 context and draws a view tree into it. A frame runs
 * Clear(), then ComposeViews(), optionally WritePng(), and last Swap(), because the pixels are
 * read from the back buffer. ComposeView() walks from root_ downwards, turns view points into
 * pixels and paints a background and then a drawable's texture through DrawQuad(). Clear(),
 * ComposeViews() and ReadPixels() call MakeCurrent() first, since another context may be current
 * on the thread. The two compositor programs are linked on first need and kept until the
 * destructor.
 */
#include "platform/Window.h"

#include <SDL.h>
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/GLDrawable.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Platform;
}  // namespace

namespace orv {
namespace {

const char* kComposeVertex =
    "attribute vec2 pos;\n"
    "attribute vec2 uv;\n"
    "varying vec2 vuv;\n"
    "void main() { vuv = uv; gl_Position = vec4(pos, 0.0, 1.0); }\n";
const char* kSolidFragment =
    "precision mediump float;\n"
    "uniform vec4 color;\n"
    "void main() { gl_FragColor = color; }\n";
const char* kComposeFragment =
    "precision mediump float;\n"
    "varying vec2 vuv;\n"
    "uniform sampler2D tex;\n"
    "void main() { gl_FragColor = vec4(texture2D(tex, vuv).rgb, 1.0); }\n";


}  // namespace

bool Window::NoDisplay() {
  const char* drv = std::getenv("SDL_VIDEODRIVER");
  // A driver named in the environment decides alone; the display variables count only when it is
  // unset or empty.
  if (drv && *drv) return std::string(drv) == "offscreen" || std::string(drv) == "dummy";
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return !(x && *x) && !(w && *w);
}

std::string Window::VideoDriver() {
  const char* d = SDL_GetCurrentVideoDriver();
  return d ? d : "";
}

std::unique_ptr<Window> Window::Create(const char* title, int width, int height) {
  if (NoDisplay() && !std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  // The video view needs EGL contexts that share with the window's.
  SDL_SetHint(SDL_HINT_OPENGL_ES_DRIVER, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    orv::LogWarn(kLogOwner, "Window: SDL video failed: %s", SDL_GetError());
    return nullptr;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // Created only after SDL's video started, so the destructor's SDL_QuitSubSystem() has a start to
  // balance on each early return below.
  std::unique_ptr<Window> win(new Window());
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
  win->window_ = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
  if (!win->window_) {
    orv::LogWarn(kLogOwner, "Window: SDL_CreateWindow failed: %s", SDL_GetError());
    return nullptr;  // the destructor gives the video subsystem back
  }
  win->context_ = SDL_GL_CreateContext(win->window_);
  if (!win->context_) {
    orv::LogWarn(kLogOwner, "Window: no OpenGL ES 2.0 context: %s", SDL_GetError());
    return nullptr;
  }
  SDL_GL_MakeCurrent(win->window_, win->context_);
  win->eglContext_ = eglGetCurrentContext();
  SDL_GL_SetSwapInterval(1);
  gl::InitFromCurrentContext();
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(win->window_, &dw, &dh);
  // Drawable pixels per window unit: a window 640 wide with a 1280 pixel drawable gives 2.
  SetMainScreenScale(width > 0 && dw > 0 ? static_cast<float>(dw) / width : 1.0f);
  Rect r;
  r.width = static_cast<float>(width);
  r.height = static_cast<float>(height);
  win->root_.SetFrame(r);
  return win;
}

Window::~Window() {
  if (context_) {
    MakeCurrent();
    if (program_) glDeleteProgram(program_);
    if (solid_) glDeleteProgram(solid_);
    gl::Shutdown();
    SDL_GL_DeleteContext(context_);
  }
  if (window_) SDL_DestroyWindow(window_);
  // Balances Create(): with the last window the GL driver is unloaded, which frees its caches.
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Size in drawable pixels, which on a high-density screen can be more than the width passed to
// Create().
int Window::Width() const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  return w;
}

int Window::Height() const {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  return h;
}

bool Window::MakeCurrent() {
  // SDL remembers what it made current and skips the call when asked again, but a view's work
  // on this thread may have made its own shared context current in between.
  if (eglGetCurrentContext() == eglContext_) return true;
  // Releasing the context first changes SDL's record, so the next call is really carried out.
  SDL_GL_MakeCurrent(window_, nullptr);
  return SDL_GL_MakeCurrent(window_, context_) == 0;
}

void Window::Clear(float r, float g, float b) {
  MakeCurrent();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, Width(), Height());
  glDisable(GL_SCISSOR_TEST);
  glClearColor(r, g, b, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

namespace {
GLuint Link(const char* fragment) {
  GLuint vs = gl::CompileShader(GL_VERTEX_SHADER, kComposeVertex, "Window");
  GLuint fs = gl::CompileShader(GL_FRAGMENT_SHADER, fragment, "Window");
  const bool compiled = vs && fs;
  std::string log;
  // DrawQuad() feeds positions to attribute 0 and texture coordinates to attribute 1, so both
  // programs need pos and uv in this order.
  GLuint p = gl::LinkProgram(vs, fs, {"pos", "uv"}, &log);
  if (!p && compiled) orv::LogError(kLogOwner, "Window: compositor program did not link: %s", log.c_str());
  return p;
}
}  // namespace

// A program that failed stays 0 and is tried again on the next call; both must link before a view
// is painted.
bool Window::EnsureCompositor() {
  if (program_ && solid_) return true;
  if (!program_) program_ = Link(kComposeFragment);
  if (!solid_) solid_ = Link(kSolidFragment);
  uTexture_ = program_ ? glGetUniformLocation(program_, "tex") : -1;
  uColor_ = solid_ ? glGetUniformLocation(solid_, "color") : -1;
  return program_ && solid_;
}

// Maps pixels counted from the bottom left to GL's -1 to 1 range. With winW 640, px 160 and pw
// 320, x0 is -0.5 and x1 is 0.5.
void Window::DrawQuad(int px, int py, int pw, int ph) {
  int winW = Width(), winH = Height();
  float x0 = 2.0f * px / winW - 1, x1 = 2.0f * (px + pw) / winW - 1;
  float y0 = 2.0f * py / winH - 1, y1 = 2.0f * (py + ph) / winH - 1;
  const GLfloat pos[] = {x0, y0, x1, y0, x0, y1, x1, y1};
  // A drawable's first row is its bottom one, as GL draws it.
  const GLfloat uv[] = {0, 0, 1, 0, 0, 1, 1, 1};
  // With no buffer bound, the attribute pointers below refer to the arrays in memory, which live
  // until the draw call has read them.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, pos);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, uv);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void Window::ComposeViews() {
  MakeCurrent();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, Width(), Height());
  glDisable(GL_BLEND);
  std::lock_guard<std::recursive_mutex> tree(ViewTreeMutex());
  ComposeView(&root_, 0, 0);
  glDisable(GL_SCISSOR_TEST);
}

// Draws a view and then its sub-views, so children cover their parent and a hidden view hides its
// whole subtree. The origin is passed on in points.
void Window::ComposeView(View* v, float ox, float oy) {
  if (v->Hidden()) return;
  Rect f = v->Frame();
  float x = ox + f.x, y = oy + f.y;
  float scale = MainScreenScale();
  int winH = Height();
  int px = static_cast<int>(x * scale), pw = static_cast<int>(f.width * scale);
  int ph = static_cast<int>(f.height * scale);
  // With scale 2 and winH 960, a view at y 100 and 50 high gives ph 100 and py 660.
  int py = winH - static_cast<int>(y * scale) - ph;  // GL counts rows from the bottom
  float bg[4];
  v->BackgroundColor(bg);
  // The root's own background is skipped to keep what the frame already holds. Alpha merely
  // switches the fill on; the colour is drawn opaque.
  if (v != &root_ && bg[3] > 0 && pw > 0 && ph > 0 && EnsureCompositor()) {
    glUseProgram(solid_);
    glUniform4f(uColor_, bg[0], bg[1], bg[2], 1.0f);
    DrawQuad(px, py, pw, ph);
  }
  if (GLDrawable* d = v->Drawable()) {
    GLuint tex;
    int tw, th;
    // LockFront() comes last in the test, so a lock is taken only when the quad will be drawn and
    // UnlockFront() follows.
    if (pw > 0 && ph > 0 && EnsureCompositor() && d->LockFront(&tex, &tw, &th)) {
      glUseProgram(program_);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, tex);
      glUniform1i(uTexture_, 0);
      DrawQuad(px, py, pw, ph);
      // The producer may draw into this texture as soon as it is unlocked.
      glFinish();
      d->UnlockFront();
    }
  }
  for (View* c : v->Subviews()) ComposeView(c, x, y);
}

bool Window::ReadPixels(std::vector<unsigned char>* rgba) {
  MakeCurrent();
  int w = Width(), h = Height();
  if (w <= 0 || h <= 0) return false;
  std::vector<unsigned char> bottomUp(static_cast<size_t>(w) * h * 4);
  rgba->resize(bottomUp.size());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
  size_t row = static_cast<size_t>(w) * 4;
  // glReadPixels starts at the bottom row; with h 3, output row 0 comes from row 2.
  for (int y = 0; y < h; ++y) std::copy_n(bottomUp.data() + row * (h - 1 - y), row, rgba->data() + row * y);
  return true;
}

bool Window::WritePng(const std::string& path) {
  std::vector<unsigned char> rows;
  if (!ReadPixels(&rows)) return false;
  return WritePngFile(path, rows.data(), Width(), Height());
}

void Window::Swap() { SDL_GL_SwapWindow(window_); }

// Writes to a temporary name and renames it at the end, so the final name does not show a
// half-written picture.
bool WritePngFile(const std::string& path, const unsigned char* rgba, int width, int height) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    orv::LogWarn(kLogOwner, "Window: cannot write %s", path.c_str());
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, so a failure in a png call below lands
  // in this cleanup.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::remove(tmp.c_str());
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(rgba + static_cast<size_t>(y) * width * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // fclose() writes out buffered data and can fail, so its result decides whether the rename
  // happens.
  bool ok = std::fclose(f) == 0;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace orv
