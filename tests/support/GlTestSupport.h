// Helpers for tests that draw: an offscreen window, YUV pictures with colour patches, and the
// colour the view's shader gives a YUV triple.
#pragma once
#include <GLES2/gl2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/GLDrawable.h"
#include "platform/Window.h"

namespace orvtest {

struct Yuv {
  uint8_t y, u, v;
};

// The view's conversion: full-range Y, no offset, the shader's coefficients.
inline std::array<int, 3> ShaderRgb(const Yuv& p) {
  double y = p.y / 255.0, u = p.u / 255.0 - 0.5, v = p.v / 255.0 - 0.5;
  double rgb[3] = {y + 1.13983 * v, y - 0.39465 * u - 0.58060 * v, y + 2.03211 * u};
  std::array<int, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = static_cast<int>(std::lround(std::clamp(rgb[i], 0.0, 1.0) * 255));
  return out;
}

// A packed picture in the order the view reads: Y plane, V plane, U plane.
// Quadrants: top-left, top-right, bottom-left, bottom-right.
// Chroma planes are (w + 1) / 2 by (h + 1) / 2, as the decoder packs them.
inline std::vector<uint8_t> QuadrantPicture(int w, int h, const Yuv q[4]) {
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> buf(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* Y = buf.data();
  uint8_t* V = Y + w * h;
  uint8_t* U = V + cw * ch;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) Y[y * w + x] = q[(2 * y >= h) * 2 + (2 * x >= w)].y;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      const Yuv& p = q[(4 * y >= h) * 2 + (4 * x >= w)];
      U[y * cw + x] = p.u;
      V[y * cw + x] = p.v;
    }
  return buf;
}

inline std::array<int, 3> PixelAt(const std::vector<uint8_t>& rgba, int w, int x, int y) {
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
  return {p[0], p[1], p[2]};
}

inline int MaxDiff(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  int d = 0;
  for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

}  // namespace orvtest
