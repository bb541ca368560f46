// Draws Dear ImGui's draw lists with OpenGL ES 2.0 (our own small renderer: the packaged one is
// not built for ES 2).
#pragma once

struct ImDrawData;

class ImGuiRendererGLES2 {
 public:
  // With the window's context current. False (logged) when the shaders cannot be made.
  bool Init();
  void Shutdown();
  void Render(ImDrawData* data);

 private:
  unsigned program_ = 0, vbo_ = 0, ibo_ = 0, font_ = 0;
  int uTexture_ = -1, uProjection_ = -1;
};
