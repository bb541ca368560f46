/*
 * Draws ImGui's triangle lists with one shader program, one vertex buffer, one index buffer and
 * the font texture. Init makes these and needs both the GL context and the ImGui context; Shutdown
 * needs the same GL context to delete them. Render uploads each list in turn into the same two
 * buffers and issues one clipped draw per command. If the program could not be linked, program_
 * stays 0 and Render does nothing.
 */
#include "app/ImGuiRendererGLES2.h"

#include <GLES2/gl2.h>
#include <imgui.h>

#include <cstdint>

#include "platform/GLDrawable.h"

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::App;
}  // namespace

namespace {

const char* kVertex =
    "uniform mat4 projection;\n"
    "attribute vec2 pos;\n"
    "attribute vec2 uv;\n"
    "attribute vec4 color;\n"
    "varying vec2 vuv;\n"
    "varying vec4 vcolor;\n"
    "void main() { vuv = uv; vcolor = color; gl_Position = projection * vec4(pos, 0.0, 1.0); }\n";
const char* kFragment =
    "precision mediump float;\n"
    "uniform sampler2D tex;\n"
    "varying vec2 vuv;\n"
    "varying vec4 vcolor;\n"
    "void main() { gl_FragColor = vcolor * texture2D(tex, vuv); }\n";


}  // namespace

bool ImGuiRendererGLES2::Init() {
  GLuint vs = orv::gl::CompileShader(GL_VERTEX_SHADER, kVertex, "ImGuiRendererGLES2");
  GLuint fs = orv::gl::CompileShader(GL_FRAGMENT_SHADER, kFragment, "ImGuiRendererGLES2");
  // The link message is logged only when both shaders compiled, as otherwise the compile failure
  // is the cause.
  const bool compiled = vs && fs;
  std::string log;
  // Render feeds attributes 0, 1 and 2 as position, texture coordinate and colour, so this list
  // must keep that order.
  program_ = orv::gl::LinkProgram(vs, fs, {"pos", "uv", "color"}, &log);
  if (!program_) {
    if (compiled) orv::LogError(kLogOwner, "ImGuiRendererGLES2: program did not link: %s", log.c_str());
    return false;
  }
  uTexture_ = glGetUniformLocation(program_, "tex");
  uProjection_ = glGetUniformLocation(program_, "projection");
  glGenBuffers(1, &vbo_);
  glGenBuffers(1, &ibo_);

  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  glGenTextures(1, &font_);
  glBindTexture(GL_TEXTURE_2D, font_);
  // The default minifying filter expects mipmaps, which are not made here. ES 2.0 also requires
  // edge clamping for a texture whose size is not a power of two.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  // The GL name travels through ImGui as a texture ID, and Render casts it back when binding.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_)));
  io.BackendRendererName = "orvanta_gles2";
  return true;
}

void ImGuiRendererGLES2::Shutdown() {
  if (font_) glDeleteTextures(1, &font_);
  if (vbo_) glDeleteBuffers(1, &vbo_);
  if (ibo_) glDeleteBuffers(1, &ibo_);
  if (program_) glDeleteProgram(program_);
  // Zeroed names make a second Shutdown harmless and stop Render at its first check.
  font_ = vbo_ = ibo_ = program_ = 0;
}

void ImGuiRendererGLES2::Render(ImDrawData* data) {
  if (!program_ || !data) return;
  int fbW = static_cast<int>(data->DisplaySize.x * data->FramebufferScale.x);
  int fbH = static_cast<int>(data->DisplaySize.y * data->FramebufferScale.y);
  // A minimised window can report a zero size, which would also divide by zero in the projection.
  if (fbW <= 0 || fbH <= 0) return;
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Alpha has its own factors so that an opaque target stays opaque: alpha 0.5 over 1 gives 0.5 +
  // 1 * 0.5 = 1, where a GL_SRC_ALPHA source factor would give 0.75.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_SCISSOR_TEST);
  glViewport(0, 0, fbW, fbH);
  float L = data->DisplayPos.x, R = L + data->DisplaySize.x;
  float T = data->DisplayPos.y, B = T + data->DisplaySize.y;
  // Column by column, as GL expects. It maps the display rectangle to -1..1 with y flipped: for
  // 980 x 620 at the origin, x = 980 gives 2 - 1 = 1 and y = 620 gives -2 + 1 = -1.
  const float proj[16] = {2.0f / (R - L), 0, 0, 0, 0, 2.0f / (T - B), 0, 0, 0, 0, -1, 0,
                          (R + L) / (L - R), (T + B) / (B - T), 0, 1};
  glUseProgram(program_);
  glUniform1i(uTexture_, 0);
  glUniformMatrix4fv(uProjection_, 1, GL_FALSE, proj);
  glActiveTexture(GL_TEXTURE0);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo_);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glEnableVertexAttribArray(2);
  // The pointers refer to the buffer object bound now, so they stay valid when each list refills
  // that same buffer. The stride and offsets follow ImDrawVert.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), reinterpret_cast<void*>(IM_OFFSETOF(ImDrawVert, pos)));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), reinterpret_cast<void*>(IM_OFFSETOF(ImDrawVert, uv)));
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert), reinterpret_cast<void*>(IM_OFFSETOF(ImDrawVert, col)));
  ImVec2 clipOff = data->DisplayPos, clipScale = data->FramebufferScale;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->VtxBuffer.Size) * sizeof(ImDrawVert), list->VtxBuffer.Data, GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->IdxBuffer.Size) * sizeof(ImDrawIdx), list->IdxBuffer.Data, GL_STREAM_DRAW);
    for (int c = 0; c < list->CmdBuffer.Size; ++c) {
      const ImDrawCmd& cmd = list->CmdBuffer[c];
      if (cmd.UserCallback) {
        // ImDrawCallback_ResetRenderState is a marker value, not a callable address.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      float x0 = (cmd.ClipRect.x - clipOff.x) * clipScale.x, y0 = (cmd.ClipRect.y - clipOff.y) * clipScale.y;
      float x1 = (cmd.ClipRect.z - clipOff.x) * clipScale.x, y1 = (cmd.ClipRect.w - clipOff.y) * clipScale.y;
      // A negative width or height would make glScissor fail, so empty rectangles are dropped.
      if (x1 <= x0 || y1 <= y0) continue;
      // ClipRect counts y from the top and glScissor from the bottom: with fbH 620, a clip from y
      // 460 to 610 becomes a scissor at y 10, 150 high.
      glScissor(static_cast<int>(x0), static_cast<int>(fbH - y1), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(cmd.GetTexID())));
      // IdxOffset counts indices and GL wants bytes: offset 30 with 16-bit indices is byte 60.
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                     reinterpret_cast<void*>(static_cast<intptr_t>(cmd.IdxOffset * sizeof(ImDrawIdx))));
    }
  }
  glDisableVertexAttribArray(2);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  // Left on, the last command's rectangle would still be in force when the views are composed and
  // at the next glClear.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
}
