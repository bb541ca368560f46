/*
 * Converts pictures between planar 4:2:0 YV12 and packed RGB or 4:2:2, in integer arithmetic and
 * one row or row pair at a time. Row helpers settle interlacing, vertical flip and strides, so the
 * conversion templates only loop over columns, and the format types only know byte or bit
 * positions. Macros near the end stamp out the exported functions, a progressive and an interlaced
 * one per direction and format. Only YUV to RGB reads the shared tables, and those converters fill
 * them first; RGB to YUV computes directly. YUVToRGB wraps three of the exported converters for a
 * single buffer that carries its own strides.
 */
#include "PlayCtrl/colorspace.h"

#include <cstddef>
#include <cstring>
#include <mutex>

// Contributions of each Y, U and V byte value to R, G and B, scaled by 8192 so that sums are
// brought back with a shift by 13. For example 9535 / 8192 is about 1.164, the gain that stretches
// luma 16..235 to nearly 0..255.
int32_t RGB_Y_tab[256];
int32_t B_U_tab[256];
int32_t G_U_tab[256];
int32_t G_V_tab[256];
int32_t R_V_tab[256];

// The converters that read the tables call this themselves, so callers need no set-up order. A
// thread arriving during the first fill waits in call_once until the tables are complete.
void colorspace_init(void) {
  // Filled once: decode threads may be converting while another control is being created.
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 256; ++i) {
      RGB_Y_tab[i] = 9535 * (i - 16);
      B_U_tab[i] = 16531 * (i - 128);
      G_U_tab[i] = 3203 * (i - 128);
      G_V_tab[i] = 6660 * (i - 128);
      R_V_tab[i] = 13074 * (i - 128);
    }
  });
}

namespace {

// Needed because valid bytes can combine to colours outside the range: Y 255 with U 255 gives a
// blue of 534, and storing that unclipped would wrap around.
inline int Clip(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Byte layouts of the packed formats of 3 and 4 bytes per pixel (offsets of R, G, B; -1 no alpha).
template <int BPP, int RO, int GO, int BO, int AO>
struct Packed {
  static constexpr int bpp = BPP;
  static void Put(uint8_t* p, int r, int g, int b) {
    p[RO] = static_cast<uint8_t>(r);
    p[GO] = static_cast<uint8_t>(g);
    p[BO] = static_cast<uint8_t>(b);
    // The alpha byte is written as 0, not 255, so a consumer that honours alpha sees these pixels
    // as transparent. Get ignores the byte.
    if (AO >= 0) p[AO] = 0;
  }
  static void Get(const uint8_t* p, int& r, int& g, int& b) {
    r = p[RO];
    g = p[GO];
    b = p[BO];
  }
};
using FmtBGR = Packed<3, 2, 1, 0, -1>;
using FmtBGRA = Packed<4, 2, 1, 0, 3>;
using FmtABGR = Packed<4, 3, 2, 1, 0>;
using FmtRGB = Packed<3, 0, 1, 2, -1>;
using FmtRGBA = Packed<4, 0, 1, 2, 3>;
using FmtARGB = Packed<4, 1, 2, 3, 0>;

// The 16-bit formats: one host-order word. Output carries each channel's quantisation error to the
// next pixel of the row.
template <bool k565>
struct Fmt16 {
  static constexpr int bpp = 2;
  // Channels are shifted up without filling the low bits, so a full 5-bit channel reads as 248,
  // not 255. The word is copied with memcpy because p need not be 2-byte aligned.
  static void Get(const uint8_t* p, int& r, int& g, int& b) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    if (k565) {
      r = ((w >> 11) & 0x1F) << 3;
      g = ((w >> 5) & 0x3F) << 2;
      b = (w & 0x1F) << 3;
    } else {
      r = ((w >> 10) & 0x1F) << 3;
      g = ((w >> 5) & 0x1F) << 3;
      b = (w & 0x1F) << 3;
    }
  }
  // Takes unclipped channels and adds the remainder left by the previous pixel. With r = 100 on
  // two pixels, the first stores 96 and carries 4, the second stores 104 and carries 0, so the
  // pair averages 100. The caller owns the carries and must visit pixels left to right.
  static void PutDither(uint8_t* p, int r, int g, int b, int& cr, int& cg, int& cb) {
    r += cr;
    g += cg;
    b += cb;
    const int R = Clip(r), G = Clip(g), B = Clip(b);
    uint16_t w;
    if (k565) {
      // Red and blue keep their top five bits and green its top six, so green's remainder is two
      // bits wide and the others' three.
      w = static_cast<uint16_t>(((R & 0xF8) << 8) | ((G << 3) & 0x7E0) | (B >> 3));
      cg = g & 3;
    } else {
      w = static_cast<uint16_t>(((R << 7) & 0x7C00) | ((G << 2) & 0x3E0) | (B >> 3));
      cg = g & 7;
    }
    // The remainder comes from the sum before clipping; the mask keeps it within 0..7 even when
    // that sum is negative.
    cr = r & 7;
    cb = b & 7;
    std::memcpy(p, &w, 2);
  }
};

// Byte offset of picture row r in the packed image. With vflip and a height of 480, row 0 lands at
// 479 * stride. The row is widened before the multiplication so that large pictures do not
// overflow int.
inline ptrdiff_t PackedRow(int r, int height, int stride, int vflip) {
  return static_cast<ptrdiff_t>(vflip ? height - 1 - r : r) * stride;
}

// Chroma row of luma row r. Interlaced pictures pair rows 0 and 2 with chroma row 0 and rows 1 and
// 3 with chroma row 1 in each group of four; rows past the last whole group pair as progressive.
inline int ChromaRow(int r, int height, bool inter) {
  // At height 6, rows 0 to 3 use chroma rows 0, 1, 0, 1, while rows 4 and 5 form no whole group
  // and share chroma row 2. LumaRows is the inverse of this mapping, so the two must change
  // together.
  if (inter) {
    const int g = r / 4;
    if (4 * g + 4 <= height) return 2 * g + (r & 1);
  }
  return r / 2;
}

// The two luma rows that share chroma row c (r1 == r0 when the picture has only one).
inline void LumaRows(int c, int height, bool inter, int& r0, int& r1) {
  // For an interlaced height of 8, chroma row 3 gives g = 1 and k = 1, hence luma rows 5 and 7.
  // For height 5, chroma row 2 lies past the only group and gives row 4 twice.
  const int groups = inter ? height / 4 : 0;
  if (c < 2 * groups) {
    const int g = c / 2, k = c & 1;
    r0 = 4 * g + k;
    r1 = r0 + 2;
  } else {
    r0 = 2 * c;
    r1 = r0 + 1 < height ? r0 + 1 : r0;
  }
}

// The rows one pass from YV12 to a packed picture works on: luma row `row`, its chroma rows and
// the packed row it writes.
struct FromRows {
  const uint8_t *y, *u, *v;
  uint8_t* out;
};
inline FromRows RowsFrom(int row, bool inter, uint8_t* x_ptr, int x_stride, const uint8_t* y_src, const uint8_t* u_src,
                         const uint8_t* v_src, int y_stride, int uv_stride, int height, int vflip) {
  // Chroma follows the unflipped row number; vflip affects only the packed side, so luma and
  // chroma stay matched.
  const int c = ChromaRow(row, height, inter);
  return {y_src + static_cast<ptrdiff_t>(row) * y_stride, u_src + static_cast<ptrdiff_t>(c) * uv_stride,
          v_src + static_cast<ptrdiff_t>(c) * uv_stride, x_ptr + PackedRow(row, height, x_stride, vflip)};
}

// The rows one pass from a packed picture to YV12 works on: the two luma rows of chroma row `c`
// (the same row twice when the picture has only one), in the packed picture and in the Y plane.
struct ToRows {
  int r0, r1;
  const uint8_t *p0, *p1;
  uint8_t *y0, *y1;
};
inline ToRows RowsTo(int c, bool inter, const uint8_t* x_ptr, int x_stride, uint8_t* y_dst, int y_stride, int height,
                     int vflip) {
  ToRows t;
  LumaRows(c, height, inter, t.r0, t.r1);
  t.p0 = x_ptr + PackedRow(t.r0, height, x_stride, vflip);
  t.p1 = x_ptr + PackedRow(t.r1, height, x_stride, vflip);
  t.y0 = y_dst + static_cast<ptrdiff_t>(t.r0) * y_stride;
  t.y1 = y_dst + static_cast<ptrdiff_t>(t.r1) * y_stride;
  return t;
}

// bu, guv and rv are the chroma terms already looked up for this pixel. Y 128 with V 192 gives
// (1067920 + 836736) >> 13 = 232 for red. Results may lie outside 0..255, so callers clip them or
// pass them to PutDither, which does.
inline void YuvToRgbPixel(int y, int bu, int guv, int rv, int& r, int& g, int& b) {
  const int ry = RGB_Y_tab[y];
  r = (ry + rv) >> 13;
  g = (ry - guv) >> 13;
  b = (ry + bu) >> 13;
}

template <class F, bool I>
void FromYV12(uint8_t* x_ptr, int x_stride, const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src,
              int y_stride, int uv_stride, int width, int height, int vflip) {
  if (!x_ptr || !y_src || !u_src || !v_src || width <= 0 || height <= 0) return;
  colorspace_init();
  for (int row = 0; row < height; ++row) {
    const FromRows rows = RowsFrom(row, I, x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, height, vflip);
    const uint8_t *yr = rows.y, *ur = rows.u, *vr = rows.v;
    uint8_t* out = rows.out;
    for (int x = 0; x < width; x += 2) {
      // Two neighbouring pixels share one U and one V sample, so the chroma terms are computed
      // once per pair. Each chroma row must hold (width + 1) / 2 bytes.
      const int bu = B_U_tab[ur[x / 2]], guv = G_U_tab[ur[x / 2]] + G_V_tab[vr[x / 2]], rv = R_V_tab[vr[x / 2]];
      int r, g, b;
      YuvToRgbPixel(yr[x], bu, guv, rv, r, g, b);
      F::Put(out + x * F::bpp, Clip(r), Clip(g), Clip(b));
      if (x + 1 < width) {  // an odd width ends on a single pixel: nothing is written past the row
        YuvToRgbPixel(yr[x + 1], bu, guv, rv, r, g, b);
        F::Put(out + (x + 1) * F::bpp, Clip(r), Clip(g), Clip(b));
      }
    }
  }
}

template <bool k565, bool I>
void FromYV12To16(uint8_t* x_ptr, int x_stride, const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src,
                  int y_stride, int uv_stride, int width, int height, int vflip) {
  using F = Fmt16<k565>;
  if (!x_ptr || !y_src || !u_src || !v_src || width <= 0 || height <= 0) return;
  colorspace_init();
  for (int row = 0; row < height; ++row) {
    const FromRows rows = RowsFrom(row, I, x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, height, vflip);
    const uint8_t *yr = rows.y, *ur = rows.u, *vr = rows.v;
    uint8_t* out = rows.out;
    // Carries restart at zero on each row, so no error leaks from the end of one row into the
    // start of the next.
    int cr = 0, cg = 0, cb = 0;
    for (int x = 0; x < width; ++x) {
      const int u = ur[x / 2], v = vr[x / 2];
      int r, g, b;
      YuvToRgbPixel(yr[x], B_U_tab[u], G_U_tab[u] + G_V_tab[v], R_V_tab[v], r, g, b);
      F::PutDither(out + 2 * x, r, g, b, cr, cg, cb);
    }
  }
}

// The weights add up to 220, so white gives (56100 >> 8) + 16 = 235 and black gives 16; the result
// fits a byte without clipping.
inline int RgbToY(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b) >> 8) + 16; }

// Works per chroma row: each 2x2 block yields up to four luma bytes and one U and V from the
// summed colours. F needs only Get, which is why the 16-bit formats share this template here but
// not on the way out.
template <class F, bool I>
void ToYV12(const uint8_t* x_ptr, int x_stride, uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int y_stride,
            int uv_stride, int width, int height, int vflip) {
  if (!x_ptr || !y_dst || !u_dst || !v_dst || width <= 0 || height <= 0) return;
  // Rounded up, so an odd height still gets a chroma row for its last luma row.
  const int crows = (height + 1) / 2;
  for (int c = 0; c < crows; ++c) {
    const ToRows rows = RowsTo(c, I, x_ptr, x_stride, y_dst, y_stride, height, vflip);
    const int r0 = rows.r0, r1 = rows.r1;
    const uint8_t *p0 = rows.p0, *p1 = rows.p1;
    uint8_t *y0 = rows.y0, *y1 = rows.y1;
    for (int x = 0; x < width; x += 2) {
      const int x1 = x + 1 < width ? x + 1 : x;  // a partial block repeats its pixels to make four
      int sr = 0, sg = 0, sb = 0;
      const uint8_t* px[4] = {p0 + x * F::bpp, p0 + x1 * F::bpp, p1 + x * F::bpp, p1 + x1 * F::bpp};
      int ys[4];
      for (int k = 0; k < 4; ++k) {
        int r, g, b;
        F::Get(px[k], r, g, b);
        ys[k] = RgbToY(r, g, b);
        sr += r;
        sg += g;
        sb += b;
      }
      y0[x] = static_cast<uint8_t>(ys[0]);
      if (x + 1 < width) y0[x + 1] = static_cast<uint8_t>(ys[1]);
      // When both rows are the same one, its luma has already been stored through y0.
      if (r1 != r0) {
        y1[x] = static_cast<uint8_t>(ys[2]);
        if (x + 1 < width) y1[x + 1] = static_cast<uint8_t>(ys[3]);
      }
      // The shift by 10 divides by 4 for the summed pixels and by 256 for the weights. Each set of
      // weights adds up to zero, so grey gives exactly 128; pure blue gives (114240 >> 10) + 128 =
      // 239 for U.
      u_dst[static_cast<ptrdiff_t>(c) * uv_stride + x / 2] =
          static_cast<uint8_t>(Clip(((-38 * sr - 74 * sg + 112 * sb) >> 10) + 128));
      v_dst[static_cast<ptrdiff_t>(c) * uv_stride + x / 2] =
          static_cast<uint8_t>(Clip(((112 * sr - 94 * sg - 18 * sb) >> 10) + 128));
    }
  }
}

// 4:2:2 packed: YO0, CO (U), YO1, VO give the byte offsets inside each 4-byte pixel pair.
template <int YO0, int UO, int YO1, int VO>
struct Fmt422 {
  // Samples are copied unchanged, without tables or colour arithmetic. Each 4:2:0 chroma row is
  // repeated on the two luma rows that share it.
  template <bool I>
  static void From(uint8_t* x_ptr, int x_stride, const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src,
                   int y_stride, int uv_stride, int width, int height, int vflip) {
    if (!x_ptr || !y_src || !u_src || !v_src || width <= 0 || height <= 0) return;
    for (int row = 0; row < height; ++row) {
      const FromRows rows = RowsFrom(row, I, x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, height, vflip);
      const uint8_t *yr = rows.y, *ur = rows.u, *vr = rows.v;
      uint8_t* out = rows.out;
      for (int x = 0; x < width; x += 2) {
        uint8_t* p = out + 2 * x;
        if (x + 1 < width) {
          p[YO0] = yr[x];
          p[UO] = ur[x / 2];
          p[YO1] = yr[x + 1];
          p[VO] = vr[x / 2];
        } else {  // an odd width's last pixel gets its two bytes only: luma and U
          p[YO0 < UO ? 0 : 1] = yr[x];
          p[YO0 < UO ? 1 : 0] = ur[x / 2];
        }
      }
    }
  }
  // Luma is copied, and the chroma of the two rows is averaged vertically. If the picture has only
  // one row for this chroma row, a and b are the same row: luma is stored twice with equal values
  // and the average changes nothing.
  template <bool I>
  static void To(const uint8_t* x_ptr, int x_stride, uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int y_stride,
                 int uv_stride, int width, int height, int vflip) {
    if (!x_ptr || !y_dst || !u_dst || !v_dst || width <= 0 || height <= 0) return;
    const int crows = (height + 1) / 2;
    for (int c = 0; c < crows; ++c) {
      const ToRows rows = RowsTo(c, I, x_ptr, x_stride, y_dst, y_stride, height, vflip);
      const uint8_t *p0 = rows.p0, *p1 = rows.p1;
      uint8_t *y0 = rows.y0, *y1 = rows.y1;
      for (int x = 0; x < width; x += 2) {
        const uint8_t* a = p0 + 2 * x;
        const uint8_t* b = p1 + 2 * x;
        int ua, ub, va, vb;
        if (x + 1 < width) {
          y0[x] = a[YO0];
          y0[x + 1] = a[YO1];
          y1[x] = b[YO0];
          y1[x + 1] = b[YO1];
          ua = a[UO], ub = b[UO], va = a[VO], vb = b[VO];
        } else {
          // The last pixel of an odd width has two bytes, in the order that From writes them. No V
          // is present, so the neutral value 128 stands in.
          const int yo = YO0 < UO ? 0 : 1, uo = 1 - yo;
          y0[x] = a[yo];
          y1[x] = b[yo];
          ua = a[uo], ub = b[uo];
          va = vb = 128;
        }
        // Adding 1 rounds halves up: 10 and 11 give 11.
        u_dst[static_cast<ptrdiff_t>(c) * uv_stride + x / 2] = static_cast<uint8_t>((ua + ub + 1) >> 1);
        v_dst[static_cast<ptrdiff_t>(c) * uv_stride + x / 2] = static_cast<uint8_t>((va + vb + 1) >> 1);
      }
    }
  }
};
using FmtYUYV = Fmt422<0, 1, 2, 3>;
using FmtUYVY = Fmt422<1, 0, 3, 2>;

}  // namespace

// Defines four functions per format; bgr, for instance, gives bgr_to_yv12_c, bgri_to_yv12_c,
// yv12_to_bgr_c and yv12_to_bgri_c, where the i marks the interlaced variants.
#define ORV_DEF_RGB(fmt, F)                                                                        \
  ORV_TO_YV12(fmt##_to_yv12_c) { ToYV12<F, false>(x_ptr, x_stride, y_dst, u_dst, v_dst, y_stride, uv_stride, width, height, vflip); } \
  ORV_TO_YV12(fmt##i_to_yv12_c) { ToYV12<F, true>(x_ptr, x_stride, y_dst, u_dst, v_dst, y_stride, uv_stride, width, height, vflip); } \
  ORV_FROM_YV12(yv12_to_##fmt##_c) { FromYV12<F, false>(x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, width, height, vflip); } \
  ORV_FROM_YV12(yv12_to_##fmt##i_c) { FromYV12<F, true>(x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, width, height, vflip); }

// Names give the byte order in memory: bgra has blue at offset 0 and alpha at 3, and abgr has
// alpha at 0 and red at 3.
ORV_DEF_RGB(bgr, FmtBGR)
ORV_DEF_RGB(bgra, FmtBGRA)
ORV_DEF_RGB(abgr, FmtABGR)
ORV_DEF_RGB(rgb, FmtRGB)
ORV_DEF_RGB(rgba, FmtRGBA)
ORV_DEF_RGB(argb, FmtARGB)

#define ORV_DEF_16(fmt, is565)                                                                     \
  ORV_TO_YV12(fmt##_to_yv12_c) { ToYV12<Fmt16<is565>, false>(x_ptr, x_stride, y_dst, u_dst, v_dst, y_stride, uv_stride, width, height, vflip); } \
  ORV_TO_YV12(fmt##i_to_yv12_c) { ToYV12<Fmt16<is565>, true>(x_ptr, x_stride, y_dst, u_dst, v_dst, y_stride, uv_stride, width, height, vflip); } \
  ORV_FROM_YV12(yv12_to_##fmt##_c) { FromYV12To16<is565, false>(x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, width, height, vflip); } \
  ORV_FROM_YV12(yv12_to_##fmt##i_c) { FromYV12To16<is565, true>(x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, width, height, vflip); }

ORV_DEF_16(rgb555, false)
ORV_DEF_16(rgb565, true)

#define ORV_DEF_422(fmt, F)                                                                        \
  ORV_TO_YV12(fmt##_to_yv12_c) { F::To<false>(x_ptr, x_stride, y_dst, u_dst, v_dst, y_stride, uv_stride, width, height, vflip); } \
  ORV_TO_YV12(fmt##i_to_yv12_c) { F::To<true>(x_ptr, x_stride, y_dst, u_dst, v_dst, y_stride, uv_stride, width, height, vflip); } \
  ORV_FROM_YV12(yv12_to_##fmt##_c) { F::From<false>(x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, width, height, vflip); } \
  ORV_FROM_YV12(yv12_to_##fmt##i_c) { F::From<true>(x_ptr, x_stride, y_src, u_src, v_src, y_stride, uv_stride, width, height, vflip); }

ORV_DEF_422(yuyv, FmtYUYV)
ORV_DEF_422(uyvy, FmtUYVY)

void yv12_to_yv12_c(uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int y_dst_stride, int uv_dst_stride,
                    const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src, int y_src_stride,
                    int uv_src_stride, int width, int height, int vflip) {
  // Missing chroma is allowed, so only the luma source is required. Source and destination must
  // not overlap, because rows go through memcpy.
  if (!y_dst || !u_dst || !v_dst || !y_src || width <= 0 || height <= 0) return;
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int r = 0; r < height; ++r) {
    const int sr = vflip ? height - 1 - r : r;
    std::memcpy(y_dst + static_cast<ptrdiff_t>(r) * y_dst_stride, y_src + static_cast<ptrdiff_t>(sr) * y_src_stride,
                static_cast<size_t>(width));
  }
  for (int r = 0; r < ch; ++r) {
    uint8_t* ud = u_dst + static_cast<ptrdiff_t>(r) * uv_dst_stride;
    uint8_t* vd = v_dst + static_cast<ptrdiff_t>(r) * uv_dst_stride;
    // If either chroma source is null, both planes become 128 and the picture comes out grey.
    if (!u_src || !v_src) {
      std::memset(ud, 128, static_cast<size_t>(cw));
      std::memset(vd, 128, static_cast<size_t>(cw));
      continue;
    }
    // Chroma is flipped within its own ch rows, to match the luma flip above.
    const int sr = vflip ? ch - 1 - r : r;
    std::memcpy(ud, u_src + static_cast<ptrdiff_t>(sr) * uv_src_stride, static_cast<size_t>(cw));
    std::memcpy(vd, v_src + static_cast<ptrdiff_t>(sr) * uv_src_stride, static_cast<size_t>(cw));
  }
}

// src starts with four 32-bit integers, of which the first two are the luma and chroma strides;
// then come the Y, V and U planes. No source length is passed, so the caller must provide 16 + ys
// * h + 2 * cs * ((h + 1) / 2) bytes. On false, dst is untouched.
bool YUVToRGB(long bits, long width, long height, const char* src, char* dst, int stride) {
  if (bits != 16 && bits != 24 && bits != 32) return false;
  // The size limit also keeps the later casts to int and the row size, at most 65536 * 4 bytes,
  // within range.
  if (!src || !dst || width <= 0 || height <= 0 || width > 65536 || height > 65536) return false;
  int32_t head[4];
  std::memcpy(head, src, sizeof head);
  const int ys = head[0], cs = head[1];
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  if (ys < w || cs < (w + 1) / 2) return false;  // the buffer's rows are narrower than the picture
  if (stride < w * static_cast<int>(bits / 8)) return false;
  colorspace_init();
  const uint8_t* y = reinterpret_cast<const uint8_t*>(src) + 16;
  // V comes before U. For 640x480 with strides 640 and 320, V starts at byte 307216 of src and U
  // at 384016.
  const uint8_t* v = y + static_cast<ptrdiff_t>(ys) * h;
  const uint8_t* u = v + static_cast<ptrdiff_t>(cs) * ((h + 1) / 2);
  uint8_t* out = reinterpret_cast<uint8_t*>(dst);
  // 16 bits means 565, not 555. The channel order differs by depth: 24 bits puts red first in
  // memory, 32 bits puts blue first.
  switch (bits) {
    case 16: yv12_to_rgb565_c(out, stride, y, u, v, ys, cs, w, h, 0); break;
    case 24: yv12_to_rgb_c(out, stride, y, u, v, ys, cs, w, h, 0); break;
    default: yv12_to_bgra_c(out, stride, y, u, v, ys, cs, w, h, 0); break;
  }
  return true;
}
