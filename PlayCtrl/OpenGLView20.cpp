/*
 * Draws YUV 4:2:0 pictures with OpenGL ES: the planes go into three textures and the fragment
 * shader turns them into RGB. doInit comes first, as it makes the context, textures and program;
 * displayYUV420pData then uploads a picture and calls render, while LayoutSubviews queues a
 * rebuild of the drawable for the current bounds. A recursive lock serialises these, since
 * displayYUV420pData holds it while render takes it again. clearFrame releases the GL objects and
 * the context, after which drawing calls return without effect.
 */
#include "PlayCtrl/OpenGLView20.h"

#include <GLES2/gl2ext.h>

#include <cstdlib>
#include <vector>

#include "platform/GLDrawable.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

namespace {

const char* kVertexShader =
    "attribute vec4 position;\n"
    "attribute vec2 TexCoordIn;\n"
    "varying vec2 TexCoordOut;\n"
    "void main(void)\n"
    "{\n"
    "    gl_Position = position;\n"
    "    TexCoordOut = TexCoordIn;\n"
    "}\n";

// The matrix is given column by column, so R = Y + 1.13983 V, G = Y - 0.39465 U - 0.58060 V and B
// = Y + 2.03211 U, with U and V centred on zero by the subtraction of 0.5.
const char* kFragmentShader =
    "varying lowp vec2 TexCoordOut;\n"
    "uniform sampler2D SamplerY;\n"
    "uniform sampler2D SamplerU;\n"
    "uniform sampler2D SamplerV;\n"
    "void main(void)\n"
    "{\n"
    "    mediump vec3 yuv;\n"
    "    lowp vec3 rgb;\n"
    "    yuv.x = texture2D(SamplerY, TexCoordOut).r;\n"
    "    yuv.y = texture2D(SamplerU, TexCoordOut).r - 0.5;\n"
    "    yuv.z = texture2D(SamplerV, TexCoordOut).r - 0.5;\n"
    "    rgb = mat3(1.0, 1.0, 1.0,\n"
    "               0.0, -0.39465, 2.03211,\n"
    "               1.13983, -0.58060, 0.0) * yuv;\n"
    "    gl_FragColor = vec4(rgb, 1.0);\n"
    "}\n";

enum { kTextureY = 0, kTextureU = 1, kTextureV = 2 };

}  // namespace

OpenGLView20* OpenGLView20::Create() { return CreateAs<OpenGLView20>(); }

OpenGLView20::OpenGLView20() = default;

OpenGLView20::~OpenGLView20() {
  // Normally clearFrame has released everything; this covers an owner that did not call it.
  if (_glContext) clearFrame();
}

void OpenGLView20::Retain() { refs_.fetch_add(1); }

void OpenGLView20::Release() {
  // fetch_sub returns the count before the decrement, so just the call that takes it from 1 to 0
  // deletes the view.
  if (refs_.fetch_sub(1) == 1) delete this;
}

const char* OpenGLView20::VertexShaderText() const { return kVertexShader; }
const char* OpenGLView20::FragmentShaderText() const { return kFragmentShader; }

bool OpenGLView20::doInit() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Opaque, not retained, 16-bit colour: the drawable's storage is made that way.
  float scale = orv::MainScreenScale();
  SetContentScaleFactor(scale);
  _viewScale = static_cast<int>(scale);
  if (_viewScale < 1) _viewScale = 1;
  _glContext = orv::GLContextRef::Create();
  // Only a missing context makes doInit fail. A broken shader still gives true, and render then
  // presents plain black.
  if (!_glContext || !_glContext->MakeCurrent()) {
    delete _glContext;
    _glContext = nullptr;
    return false;
  }
  // Either format delivers the plane's byte in the red channel, which is what the shader samples.
  planeFormat_ = orv::gl::HasExtension("GL_EXT_texture_rg") ? GL_RED_EXT : GL_LUMINANCE;
  createFrameAndRenderBuffer();
  setupYUVTexture();
  if (loadShader()) {
    glUseProgram(_program);
    // The sampler values are texture units, matching the GL_TEXTURE0 + i to which render binds the
    // Y, U and V textures.
    glUniform1i(glGetUniformLocation(_program, "SamplerY"), 0);
    glUniform1i(glGetUniformLocation(_program, "SamplerU"), 1);
    glUniform1i(glGetUniformLocation(_program, "SamplerV"), 2);
  }
  return true;
}

void OpenGLView20::LayoutSubviews() {
  // This reference keeps the view alive until the queued block has run, even if its owner lets go
  // meanwhile.
  Retain();
  orv::DispatchGlobal([this] {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (_glContext && _glContext->MakeCurrent()) {
        destoryFrameAndRenderBuffer();
        createFrameAndRenderBuffer();
        SetViewport();
      }
    }
    // Outside the lock's scope, because this may delete the view and the mutex with it.
    Release();
  });
}

void OpenGLView20::setupYUVTexture() {
  if (_textureYUV[kTextureY]) glDeleteTextures(3, _textureYUV);
  glGenTextures(3, _textureYUV);
  if (!_textureYUV[kTextureY] || !_textureYUV[kTextureU] || !_textureYUV[kTextureV]) {
    orv::LogWarn(kLogOwner, "<<<<<<<<<<<<纹理创建失败!>>>>>>>>>>>>");
    return;
  }
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, _textureYUV[i]);
    // OpenGL ES 2.0 without extensions samples a texture whose size is not a power of two only
    // with clamped edges and a filter without mipmaps; other settings would turn such video sizes
    // black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
}

bool OpenGLView20::createFrameAndRenderBuffer() {
  orv::Rect b = Bounds();
  // The bounds are scaled to pixels: 320 x 240 at scale 2 gives a drawable of 640 x 480.
  int w = static_cast<int>(b.width * _viewScale), h = static_cast<int>(b.height * _viewScale);
  if (w <= 0 || h <= 0) {
    // A view without a size (as made, before its frame is set) gets its drawable from the layout
    // that gives it one; there is nothing to attach yet, and nothing has failed.
    destoryFrameAndRenderBuffer();
    return false;
  }
  if (!layer_.SetStorage(w, h)) orv::LogWarn(kLogOwner, "attach渲染缓冲区失败");
  _renderBuffer = layer_.Width() > 0 ? 1 : 0;
  GLenum status = layer_.BindForDrawing();
  _framebuffer = orv::gl::ThreadFramebuffer();
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    orv::LogWarn(kLogOwner, "创建缓冲区错误 0x%x", status);
    return false;
  }
  return true;
}

void OpenGLView20::destoryFrameAndRenderBuffer() {
  if (_framebuffer || _renderBuffer) layer_.ReleaseStorage();
  _framebuffer = 0;
  _renderBuffer = 0;
}

GLuint OpenGLView20::compileShader(const char* source, GLenum type) {
  // Reported, and the view stays empty: a broken shader must not end the process.
  return orv::gl::CompileShader(type, source, "OpenGLView20");
}

bool OpenGLView20::loadShader() {
  GLuint vs = compileShader(VertexShaderText(), GL_VERTEX_SHADER);
  GLuint fs = compileShader(FragmentShaderText(), GL_FRAGMENT_SHADER);
  const bool compiled = vs && fs;
  std::string log;
  // The order of the names matches the attribute indices 0 and 1 that render fills.
  _program = orv::gl::LinkProgram(vs, fs, {"position", "TexCoordIn"}, &log);
  if (!_program) {
    if (compiled) orv::LogWarn(kLogOwner, "<<<<着色器连接失败 %s>>>", log.c_str());
    return false;
  }
  return true;
}

void OpenGLView20::displayYUV420pData(void* data, int width, int height) {
  if (!data || width <= 0 || height <= 0) {
    orv::LogWarn(kLogOwner, "displayYUV420pData param error！");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!_glContext || !_glContext->MakeCurrent()) return;
  // Textures are allocated only when the picture size changes; otherwise glTexSubImage2D
  // overwrites the existing storage, which must already have this size.
  if (width != _videoW || height != _videoH) setVideoSize(width, height);
  const unsigned char* base = static_cast<const unsigned char*>(data);
  // The data must hold the luma plane and two chroma planes. For 5 x 3 that is 15 + 6 + 6 = 27
  // bytes, with V at offset 15 and U at 21.
  size_t lumaSize = static_cast<size_t>(width) * height;
  // Planes are packed: Y at the picture's width, then V and U at half width and height. An odd
  // size has its last chroma column and row too (as the decoder packs them), so the halves are
  // rounded up; for even sizes this is width / 2 and the U plane at width x height x 5 / 4.
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  size_t chromaSize = static_cast<size_t>(cw) * ch;
  // Chroma rows of an odd length are not 4-byte aligned.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // The uploads use whichever texture unit is active and leave the V texture bound there; render
  // binds the planes to their own units again before drawing.
  glBindTexture(GL_TEXTURE_2D, _textureYUV[kTextureY]);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, planeFormat_, GL_UNSIGNED_BYTE, base);
  glBindTexture(GL_TEXTURE_2D, _textureYUV[kTextureU]);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, cw, ch, planeFormat_, GL_UNSIGNED_BYTE, base + lumaSize + chromaSize);
  glBindTexture(GL_TEXTURE_2D, _textureYUV[kTextureV]);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, cw, ch, planeFormat_, GL_UNSIGNED_BYTE, base + lumaSize);
  render();
}

void OpenGLView20::setVideoSize(int width, int height) {
  _videoW = width;
  _videoH = height;
  size_t size = static_cast<size_t>(width) * height;
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  size_t chromaSize = static_cast<size_t>(cw) * ch;
  // Zeroed memory for all three planes gives the new textures defined content until
  // displayYUV420pData overwrites it with the picture.
  std::vector<unsigned char> blank(size + 2 * chromaSize, 0);
  if (!_glContext || !_glContext->MakeCurrent()) return;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, _textureYUV[kTextureY]);
  glTexImage2D(GL_TEXTURE_2D, 0, planeFormat_, width, height, 0, planeFormat_, GL_UNSIGNED_BYTE, blank.data());
  glBindTexture(GL_TEXTURE_2D, _textureYUV[kTextureU]);
  glTexImage2D(GL_TEXTURE_2D, 0, planeFormat_, cw, ch, 0, planeFormat_, GL_UNSIGNED_BYTE, blank.data() + size);
  glBindTexture(GL_TEXTURE_2D, _textureYUV[kTextureV]);
  glTexImage2D(GL_TEXTURE_2D, 0, planeFormat_, cw, ch, 0, planeFormat_, GL_UNSIGNED_BYTE,
               blank.data() + size + chromaSize);
}

void OpenGLView20::SetViewport() {
  orv::Rect b = Bounds();
  // Inset by one pixel on each side, so a 640 x 480 drawable is drawn on in 638 x 478 and the
  // cleared black shows around it.
  glViewport(1, 1, static_cast<GLsizei>(b.width * _viewScale - 2), static_cast<GLsizei>(b.height * _viewScale - 2));
}

void OpenGLView20::render() {
  static const GLfloat squareVertices[] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
  // The picture's first row has texture coordinate 0 but belongs at the top, so the lower corners
  // take 1 and the upper ones 0; otherwise it would appear upside down.
  static const GLfloat coordVertices[] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!_glContext || !_glContext->MakeCurrent()) return;
  if (layer_.BindForDrawing() != GL_FRAMEBUFFER_COMPLETE) return;
  // The drawable keeps nothing between pictures: start from black, so the border stays black.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (_program) {
    SetViewport();
    glUseProgram(_program);
    // Texture bindings belong to each thread's context: bind the three planes here.
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, _textureYUV[i]);
    }
    // With no buffer bound, the attribute pointers are read as addresses of the static arrays
    // above.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, squareVertices);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, coordVertices);
    glEnableVertexAttribArray(1);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  layer_.Present();
}

void OpenGLView20::clearFrame() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!_glContext) return;
  // GL names can be deleted only while their context is current, so this comes before the context
  // is released.
  if (_glContext->MakeCurrent()) {
    if (layer_.BindForDrawing() == GL_FRAMEBUFFER_COMPLETE) {
      glDisable(GL_SCISSOR_TEST);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      layer_.Present();
    }
    if (_textureYUV[0]) glDeleteTextures(3, _textureYUV);
    _textureYUV[0] = _textureYUV[1] = _textureYUV[2] = 0;
    if (_program) glDeleteProgram(_program);
    _program = 0;
    destoryFrameAndRenderBuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  _glContext->Release();
  delete _glContext;
  // Null makes displayYUV420pData, render and a layout block still queued return or skip their
  // work.
  _glContext = nullptr;
  orv::gl::ClearCurrentContext();
}
