// Colour-space conversion between planar YV12 pictures and packed pixel formats, on fixed-point
// tables (13 fractional bits, BT.601 studio range).
#pragma once
#include <stdint.h>

extern int32_t RGB_Y_tab[256];
extern int32_t B_U_tab[256];
extern int32_t G_U_tab[256];
extern int32_t G_V_tab[256];
extern int32_t R_V_tab[256];

// Fills the tables; safe to call from any thread any number of times.
void colorspace_init(void);

// Converts one picture in the decode callback's layout (16-byte stride head, then Y, V, U planes)
// to packed RGB: bits 16 gives RGB565 (host order), 24 R,G,B bytes, 32 B,G,R,0. `stride` is the
// destination line stride in bytes. Returns false (nothing written) for any other depth, or for a
// width or height that the buffer's head cannot hold.
bool YUVToRGB(long bits, long width, long height, const char* src, char* dst, int stride);

// From packed to YV12: (packed image, its stride, Y, U, V planes, Y stride, chroma stride, width,
// height, vertical flip). Chroma planes are (width+1)/2 x (height+1)/2.
#define ORV_TO_YV12(name)                                                                      \
  void name(const uint8_t* x_ptr, int x_stride, uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, \
            int y_stride, int uv_stride, int width, int height, int vflip)
// From YV12 to packed: (packed image, its stride, Y, U, V planes, Y stride, chroma stride, width,
// height, vertical flip). The names ending in i before the underscore treat the picture as two
// interlaced fields.
#define ORV_FROM_YV12(name)                                                                            \
  void name(uint8_t* x_ptr, int x_stride, const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src, \
            int y_stride, int uv_stride, int width, int height, int vflip)

ORV_TO_YV12(rgb555_to_yv12_c);
ORV_TO_YV12(rgb555i_to_yv12_c);
ORV_TO_YV12(rgb565_to_yv12_c);
ORV_TO_YV12(rgb565i_to_yv12_c);
ORV_TO_YV12(bgr_to_yv12_c);
ORV_TO_YV12(bgri_to_yv12_c);
ORV_TO_YV12(bgra_to_yv12_c);
ORV_TO_YV12(bgrai_to_yv12_c);
ORV_TO_YV12(abgr_to_yv12_c);
ORV_TO_YV12(abgri_to_yv12_c);
ORV_TO_YV12(rgb_to_yv12_c);
ORV_TO_YV12(rgbi_to_yv12_c);
ORV_TO_YV12(rgba_to_yv12_c);
ORV_TO_YV12(rgbai_to_yv12_c);
ORV_TO_YV12(argb_to_yv12_c);
ORV_TO_YV12(argbi_to_yv12_c);
ORV_TO_YV12(yuyv_to_yv12_c);
ORV_TO_YV12(yuyvi_to_yv12_c);
ORV_TO_YV12(uyvy_to_yv12_c);
ORV_TO_YV12(uyvyi_to_yv12_c);

ORV_FROM_YV12(yv12_to_rgb555_c);
ORV_FROM_YV12(yv12_to_rgb555i_c);
ORV_FROM_YV12(yv12_to_rgb565_c);
ORV_FROM_YV12(yv12_to_rgb565i_c);
ORV_FROM_YV12(yv12_to_bgr_c);
ORV_FROM_YV12(yv12_to_bgri_c);
ORV_FROM_YV12(yv12_to_bgra_c);
ORV_FROM_YV12(yv12_to_bgrai_c);
ORV_FROM_YV12(yv12_to_abgr_c);
ORV_FROM_YV12(yv12_to_abgri_c);
ORV_FROM_YV12(yv12_to_rgb_c);
ORV_FROM_YV12(yv12_to_rgbi_c);
ORV_FROM_YV12(yv12_to_rgba_c);
ORV_FROM_YV12(yv12_to_rgbai_c);
ORV_FROM_YV12(yv12_to_argb_c);
ORV_FROM_YV12(yv12_to_argbi_c);
ORV_FROM_YV12(yv12_to_yuyv_c);
ORV_FROM_YV12(yv12_to_yuyvi_c);
ORV_FROM_YV12(yv12_to_uyvy_c);
ORV_FROM_YV12(yv12_to_uyvyi_c);

// Plane copy with its own strides on each side; a null source U or V fills both destination
// chroma planes with 128.
void yv12_to_yv12_c(uint8_t* y_dst, uint8_t* u_dst, uint8_t* v_dst, int y_dst_stride, int uv_dst_stride,
                    const uint8_t* y_src, const uint8_t* u_src, const uint8_t* v_src, int y_src_stride,
                    int uv_src_stride, int width, int height, int vflip);
