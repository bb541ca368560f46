// The video view of a play port: three single-channel textures (Y, U, V) drawn as one rectangle
// with OpenGL ES 2, the colour conversion done in the fragment shader. Pictures are drawn from the
// decode thread; layout rebuilds the drawable on the global queue; both under the view's lock.
#pragma once
#include <GLES2/gl2.h>

#include <atomic>
#include <mutex>

#include "platform/GLDrawable.h"
#include "platform/View.h"

class OpenGLView20 : public orv::View {
 public:
  // The default initialiser (zero frame). Null when the view could not be set up (no GL context).
  static OpenGLView20* Create();
  template <class T>
  static T* CreateAs() {
    T* v = new T();
    if (!v->doInit()) {
      v->Release();
      return nullptr;
    }
    return v;
  }

  // Reference counting: Create() hands out one reference; a queued layout task holds another.
  void Retain();
  void Release();

  bool doInit();
  void LayoutSubviews() override;
  void setupYUVTexture();
  bool createFrameAndRenderBuffer();
  void destoryFrameAndRenderBuffer();
  bool loadShader();
  GLuint compileShader(const char* source, GLenum type);
  void displayYUV420pData(void* data, int width, int height);
  void setVideoSize(int width, int height);
  void render();
  void clearFrame();

  orv::GLDrawable* Drawable() override { return &layer_; }

  // Inspection for tests and the demo.
  int VideoWidth() const { return _videoW; }
  int VideoHeight() const { return _videoH; }
  GLuint Program() const { return _program; }
  GLenum PlaneFormat() const { return planeFormat_; }
  bool HasContext() const { return _glContext != nullptr; }

 protected:
  OpenGLView20();
  ~OpenGLView20() override;
  virtual const char* VertexShaderText() const;
  virtual const char* FragmentShaderText() const;

 private:
  void SetViewport();

  orv::GLContextRef* _glContext = nullptr;
  GLuint _framebuffer = 0, _renderBuffer = 0;  // non-zero while the drawable has storage
  GLuint _program = 0;
  GLuint _textureYUV[3] = {0, 0, 0};
  GLsizei _videoW = 0, _videoH = 0;
  int _viewScale = 1;
  GLenum planeFormat_ = 0;
  std::recursive_mutex lock_;  // the view's lock
  orv::GLDrawable layer_;
  std::atomic<int> refs_{1};
};
