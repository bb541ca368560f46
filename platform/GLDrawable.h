// GL drawables on SDL2 with an OpenGL ES 2.0 context (EGL), in place of the phone's GL layer and
// context. Every thread that draws gets a context of its own that shares textures, buffers and
// programs with the window's context, so a decode thread can draw while the main thread composes.
// A drawable is a pair of colour textures: content is drawn into the back one and Present() makes
// it the front one, which the window composes (or a test reads back).
#pragma once
#include <GLES2/gl2.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <mutex>
#include <vector>

namespace orv {

namespace gl {
// Set up by the window from its context; false until then (no GL available).
bool Available();
// Makes this thread's shared context current (creating it on first use). False without GL.
bool MakeThreadContextCurrent();
// Leaves no context current on this thread.
void ClearCurrentContext();
// True when the context's extension list names `ext`.
bool HasExtension(const char* ext);
// A framebuffer object of the current context (framebuffers are not shared between contexts).
GLuint ThreadFramebuffer();
// Compiles one shader; on failure logs "<who>: shader compile failed: <info log>" and returns 0.
GLuint CompileShader(GLenum type, const char* source, const char* who);
// Links a program from two compiled shaders (either may be 0: then nothing is linked), binding
// attribute locations 0, 1, ... to the given names; the shaders are deleted either way. Returns 0
// when linking failed, with the program's info log in *infoLog.
GLuint LinkProgram(GLuint vs, GLuint fs, std::initializer_list<const char*> attributes, std::string* infoLog);
// Internal: the window hands over its display, configuration and context.
void InitFromCurrentContext();
void Shutdown();
}  // namespace gl

// Stands in for the phone's GL context object: making it current binds the calling thread's
// shared context. Once released it never becomes current again.
class GLContextRef {
 public:
  static GLContextRef* Create();  // null when no GL is available
  bool MakeCurrent();
  void Release();
  bool Released() const;

 private:
  GLContextRef() = default;
  bool released_ = false;
};

class GLDrawable {
 public:
  GLDrawable() = default;
  ~GLDrawable();

  // (Re)allocates storage of width x height pixels, 16-bit colour, with a context current.
  // Zero sizes leave no storage. Returns true when storage exists afterwards.
  bool SetStorage(int width, int height);
  void ReleaseStorage();
  int Width() const;
  int Height() const;

  // Binds the current context's framebuffer to the back texture; returns its status
  // (GL_FRAMEBUFFER_COMPLETE when drawing can go on).
  GLenum BindForDrawing();
  // Waits for the drawing to end and makes it the front picture.
  void Present();
  bool HasContent() const;
  // Pictures presented so far (whatever the storage's changes).
  uint64_t Presented() const;

  // Compositor: the front texture is held still between LockFront and UnlockFront.
  bool LockFront(GLuint* texture, int* width, int* height);
  void UnlockFront();
  // Reads the front picture as RGBA rows from the top (a context must be current).
  bool ReadFront(std::vector<uint8_t>* rgba, int* width, int* height);

 private:
  mutable std::mutex mutex_;
  GLuint textures_[2] = {0, 0};
  int front_ = 0;
  uint64_t presented_ = 0;
  int width_ = 0, height_ = 0;
  bool content_ = false;
};

}  // namespace orv
