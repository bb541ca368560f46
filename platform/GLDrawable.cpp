#include "platform/GLDrawable.h"

#include <EGL/egl.h>
#include <GLES2/gl2ext.h>

#include <atomic>
#include <cstring>
#include <map>

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Platform;
}  // namespace

namespace orv {
namespace gl {
namespace {

struct Shared {
  std::mutex mutex;
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;
  EGLContext shareWith = EGL_NO_CONTEXT;
  bool pbufferFallback = false;
  uint64_t generation = 0;  // bumps on every (re)initialisation
};

Shared& S() {
  static Shared* s = new Shared();
  return *s;
}

std::atomic<bool> g_available{false};

struct ThreadContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  uint64_t generation = 0;
  std::map<EGLContext, GLuint> framebuffers;
  void Destroy() {
    if (context != EGL_NO_CONTEXT) {
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
      eglDestroyContext(display, context);
    }
    context = EGL_NO_CONTEXT;
    surface = EGL_NO_SURFACE;
    framebuffers.clear();
  }
  ~ThreadContext() {
    if (g_available.load()) Destroy();
  }
};

thread_local ThreadContext t_context;

}  // namespace

bool Available() { return g_available.load(); }

void InitFromCurrentContext() {
  Shared& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  EGLDisplay d = eglGetCurrentDisplay();
  EGLContext c = eglGetCurrentContext();
  if (d == EGL_NO_DISPLAY || c == EGL_NO_CONTEXT) {
    orv::LogWarn(kLogOwner, "GL: the window's context is not an EGL context; video views are unavailable");
    g_available = false;
    return;
  }
  EGLint configId = 0;
  eglQueryContext(d, c, EGL_CONFIG_ID, &configId);
  EGLint attrs[] = {EGL_CONFIG_ID, configId, EGL_NONE};
  EGLConfig cfg = nullptr;
  EGLint n = 0;
  if (!eglChooseConfig(d, attrs, &cfg, 1, &n) || n < 1) {
    orv::LogWarn(kLogOwner, "GL: no configuration for the window's context");
    g_available = false;
    return;
  }
  const char* ext = eglQueryString(d, EGL_EXTENSIONS);
  s.pbufferFallback = !(ext && std::strstr(ext, "EGL_KHR_surfaceless_context"));
  s.display = d;
  s.config = cfg;
  s.shareWith = c;
  ++s.generation;
  g_available = true;
}

void Shutdown() {
  g_available = false;
  t_context.Destroy();
}

bool MakeThreadContextCurrent() {
  if (!g_available.load()) return false;
  Shared& s = S();
  ThreadContext& t = t_context;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    gen = s.generation;
    if (t.context != EGL_NO_CONTEXT && t.generation != gen) t.Destroy();
    if (t.context == EGL_NO_CONTEXT) {
      EGLint ca[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      t.display = s.display;
      t.context = eglCreateContext(s.display, s.config, s.shareWith, ca);
      if (t.context == EGL_NO_CONTEXT) {
        orv::LogWarn(kLogOwner, "GL: eglCreateContext failed, error 0x%x", eglGetError());
        return false;
      }
      if (s.pbufferFallback) {
        EGLint pa[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        t.surface = eglCreatePbufferSurface(s.display, s.config, pa);
      }
      t.generation = gen;
    }
  }
  if (eglGetCurrentContext() == t.context) return true;
  if (!eglMakeCurrent(t.display, t.surface, t.surface, t.context)) {
    orv::LogWarn(kLogOwner, "GL: eglMakeCurrent failed, error 0x%x", eglGetError());
    return false;
  }
  return true;
}

void ClearCurrentContext() {
  EGLDisplay d = eglGetCurrentDisplay();
  if (d != EGL_NO_DISPLAY) eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool HasExtension(const char* name) {
  const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  if (!ext || !name) return false;
  size_t n = std::strlen(name);
  for (const char* p = ext; (p = std::strstr(p, name)) != nullptr; p += n) {
    bool startOk = (p == ext || p[-1] == ' ');
    bool endOk = (p[n] == ' ' || p[n] == '\0');
    if (startOk && endOk) return true;
  }
  return false;
}

GLuint ThreadFramebuffer() {
  EGLContext c = eglGetCurrentContext();
  if (c == EGL_NO_CONTEXT) return 0;
  GLuint& fb = t_context.framebuffers[c];
  if (fb == 0) glGenFramebuffers(1, &fb);
  return fb;
}

GLuint CompileShader(GLenum type, const char* source, const char* who) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[256] = {0};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    orv::LogWarn(kLogOwner, "%s: shader compile failed: %s", who, log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

GLuint LinkProgram(GLuint vs, GLuint fs, std::initializer_list<const char*> attributes, std::string* infoLog) {
  if (infoLog) infoLog->clear();
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  GLuint location = 0;
  for (const char* name : attributes) glBindAttribLocation(program, location++, name);
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    char log[256] = {0};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    if (infoLog) *infoLog = log;
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

}  // namespace gl

GLContextRef* GLContextRef::Create() {
  if (!gl::Available()) return nullptr;
  if (!gl::MakeThreadContextCurrent()) return nullptr;
  return new GLContextRef();
}

bool GLContextRef::MakeCurrent() {
  if (released_) return false;
  return gl::MakeThreadContextCurrent();
}

void GLContextRef::Release() { released_ = true; }
bool GLContextRef::Released() const { return released_; }

GLDrawable::~GLDrawable() {
  // Textures go with the shared context group when nobody released them while a context was current.
  if (textures_[0] && eglGetCurrentContext() != EGL_NO_CONTEXT) ReleaseStorage();
}

bool GLDrawable::SetStorage(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (textures_[0]) glDeleteTextures(2, textures_);
  textures_[0] = textures_[1] = 0;
  width_ = height_ = 0;
  content_ = false;
  if (width <= 0 || height <= 0) return false;
  glGenTextures(2, textures_);
  for (GLuint t : textures_) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, nullptr);
  }
  // 16-bit colour is renderable almost everywhere; fall back to 32-bit where it is not.
  GLuint fb = gl::ThreadFramebuffer();
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures_[0], 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    for (GLuint t : textures_) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  width_ = width;
  height_ = height;
  front_ = 0;
  return true;
}

void GLDrawable::ReleaseStorage() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (textures_[0]) glDeleteTextures(2, textures_);
  textures_[0] = textures_[1] = 0;
  width_ = height_ = 0;
  content_ = false;
}

int GLDrawable::Width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return width_;
}

int GLDrawable::Height() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return height_;
}

GLenum GLDrawable::BindForDrawing() {
  GLuint back;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    back = textures_[1 - front_];
  }
  GLuint fb = gl::ThreadFramebuffer();
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, back, 0);
  if (!back) return GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT;
  return glCheckFramebufferStatus(GL_FRAMEBUFFER);
}

void GLDrawable::Present() {
  // The compositor samples the texture from another context: the drawing must be complete first.
  glFinish();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!textures_[0]) return;
  front_ = 1 - front_;
  content_ = true;
  ++presented_;
}

uint64_t GLDrawable::Presented() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presented_;
}

bool GLDrawable::HasContent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_;
}

bool GLDrawable::LockFront(GLuint* texture, int* width, int* height) {
  mutex_.lock();
  if (!content_ || !textures_[front_]) {
    mutex_.unlock();
    return false;
  }
  *texture = textures_[front_];
  *width = width_;
  *height = height_;
  return true;
}

void GLDrawable::UnlockFront() { mutex_.unlock(); }

bool GLDrawable::ReadFront(std::vector<uint8_t>* rgba, int* width, int* height) {
  GLuint tex;
  int w, h;
  if (!LockFront(&tex, &w, &h)) return false;
  GLuint fb = gl::ThreadFramebuffer();
  GLint oldFb = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &oldFb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  std::vector<uint8_t> bottomUp(static_cast<size_t>(w) * h * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
  glFinish();
  UnlockFront();
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(oldFb));
  rgba->resize(bottomUp.size());
  size_t row = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y)
    std::memcpy(rgba->data() + row * y, bottomUp.data() + row * (h - 1 - y), row);
  *width = w;
  *height = h;
  return true;
}

}  // namespace orv
