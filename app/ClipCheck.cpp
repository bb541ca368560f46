#include "app/ClipCheck.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <memory>
#include <vector>

#include "PlayCtrl/VideoDecCtrl.h"

namespace {

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ParserFree {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

ClipVerdict CheckClip(const uint8_t* data, size_t size) {
  ClipVerdict v;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec || !data) return v;
  std::unique_ptr<AVCodecParserContext, ParserFree> parser(av_parser_init(AV_CODEC_ID_H264));
  std::unique_ptr<AVCodecContext, ContextFree> ctx(avcodec_alloc_context3(codec));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!parser || !ctx || !packet || !frame) return v;
  // As the player's decoder is set up: one thread, a picture out as soon as it is decoded.
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return v;
  // The parser and the decoder read up to AV_INPUT_BUFFER_PADDING_SIZE bytes beyond the end.
  std::vector<uint8_t> bytes(data, data + std::min(size, kClipCheckMaxBytes));
  const size_t length = bytes.size();
  bytes.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);

  auto picture = [&]() {
    if (avcodec_receive_frame(ctx.get(), frame.get()) != 0) return false;
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    v.format = name ? name : "unknown";
    v.width = frame->width;
    v.height = frame->height;
    v.kind = CVideoDecCtrl::ShowsPictureFormat(frame->format) ? ClipVerdict::kShown : ClipVerdict::kFormatNotShown;
    return true;
  };
  size_t at = 0;
  bool flushed = false;
  while (!flushed) {
    uint8_t* out = nullptr;
    int outSize = 0;
    const int left = static_cast<int>(length - at);  // at most 16 MiB
    int used = av_parser_parse2(parser.get(), ctx.get(), &out, &outSize, bytes.data() + at, left, AV_NOPTS_VALUE,
                                AV_NOPTS_VALUE, 0);
    if (used < 0) return v;
    at += static_cast<size_t>(used);
    if (left == 0) flushed = true;  // the parser has given its last unit
    if (outSize > 0) {
      packet->data = out;
      packet->size = outSize;
      int r = avcodec_send_packet(ctx.get(), packet.get());
      packet->data = nullptr;
      packet->size = 0;
      // A unit the decoder refuses is skipped, as the player goes on after a bad frame.
      if (r == 0 && picture()) return v;
    } else if (used == 0 && left > 0) {
      return v;  // no progress: nothing more comes of these bytes
    }
  }
  if (avcodec_send_packet(ctx.get(), nullptr) == 0 && picture()) return v;
  return v;
}

std::string ClipRefusal(const ClipVerdict& v) {
  switch (v.kind) {
    case ClipVerdict::kShown:
      return std::string();
    case ClipVerdict::kNoPicture:
      return "no H.264 picture could be decoded from it: --clip takes a raw H.264 Annex B stream (as ffmpeg "
             "-f h264 writes; an MP4 file's video becomes one with ffmpeg -i FILE -an -c:v copy -bsf:v "
             "h264_mp4toannexb -f h264 OUT.h264)";
    case ClipVerdict::kFormatNotShown:
      return "its pictures are " + v.format + ", and the player shows only 8-bit 4:2:0 pictures (" +
             CVideoDecCtrl::ShownPictureFormats() + "): encode it with -pix_fmt yuv420p";
  }
  return std::string();
}
