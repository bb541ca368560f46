// G.711 mu-law expansion and PC_G711Encode against FFmpeg's pcm_mulaw codec.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "PlayCtrl/AudioDecCtrl.h"
#include "PlayCtrl/G711.h"
#include "PlayCtrl/PlayCtrl.h"
#include "tests/playctrl/PlayTestUtil.h"

namespace {

std::vector<int16_t> FfmpegDecode(const std::vector<uint8_t>& codes) {
  return pctest::FfmpegMulaw(codes.data(), codes.size());
}

std::vector<uint8_t> FfmpegEncode(const std::vector<int16_t>& samples) {
  const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW);
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  ctx->sample_rate = 8000;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&ctx->ch_layout, 1);
  EXPECT_EQ(avcodec_open2(ctx, c, nullptr), 0);
  AVFrame* f = av_frame_alloc();
  f->nb_samples = static_cast<int>(samples.size());
  f->format = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&f->ch_layout, 1);
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  std::memcpy(f->data[0], samples.data(), samples.size() * 2);
  EXPECT_EQ(avcodec_send_frame(ctx, f), 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<uint8_t> out;
  while (avcodec_receive_packet(ctx, pkt) == 0) {
    out.insert(out.end(), pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return out;
}

TEST(PlayCtrlG711, ExpansionOfEveryCodeEqualsFfmpeg) {
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  const std::vector<int16_t> ref = FfmpegDecode(codes);
  ASSERT_EQ(ref.size(), 256u);
  std::vector<unsigned short> ours(256);
  EXPECT_EQ(CAudioDecCtrl::AUDIO_g711Decode(ours.data(), codes.data(), 256), 512);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<int16_t>(ours[i]), ref[i]) << "code " << i;
  EXPECT_EQ(G711UlawExpand(0x00), -32124);
  EXPECT_EQ(G711UlawExpand(0x80), 32124);
  EXPECT_EQ(G711UlawExpand(0xFF), 0);
  EXPECT_EQ(G711UlawExpand(0x7F), 0);
}

// Every 16-bit sample. FFmpeg rounds to the nearest level everywhere; the G.711 decision levels at
// the seven segment boundaries of each sign lie elsewhere, so there the two may differ by one code
// step, and ours must then be the code whose interval the sample is in by the G.711 table.
TEST(PlayCtrlG711, EncodeOfEverySampleEqualsFfmpegBesideTheSegmentBoundaries) {
  std::vector<int16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
  const std::vector<uint8_t> ref = FfmpegEncode(all);
  ASSERT_EQ(ref.size(), all.size());
  // PC_G711Encode takes a short length: encode in pieces of 32766 bytes of input.
  std::vector<uint8_t> ours;
  for (size_t off = 0; off < all.size(); off += 16383) {
    const size_t n = std::min<size_t>(16383, all.size() - off);
    std::vector<short> in(all.begin() + off, all.begin() + off + n);
    std::vector<short> codes((n + 1) / 2 + 1, 0);
    EXPECT_EQ(PC_G711Encode(codes.data(), in.data(), static_cast<short>(n * 2)), 0);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(codes.data());
    ours.insert(ours.end(), b, b + n);
  }
  ASSERT_EQ(ours.size(), all.size());
  int differ = 0;
  for (int i = 0; i < 65536; ++i) {
    if (ours[i] == ref[i]) continue;
    ++differ;
    // Adjacent codes of the same sign, one segment apart at its edge (low nibble 0xF vs 0x0).
    const int a = ours[i] ^ 0xFF, b = ref[i] ^ 0xFF;  // sign-magnitude code values
    ASSERT_EQ(a & 0x80, b & 0x80) << "sample " << all[i];
    ASSERT_EQ(std::abs((a & 0x7F) - (b & 0x7F)), 1) << "sample " << all[i];
    ASSERT_TRUE(((a & 0x0F) == 0x0F && (b & 0x0F) == 0x00) || ((a & 0x0F) == 0x00 && (b & 0x0F) == 0x0F))
        << "sample " << all[i];
    // The G.711 code reconstructs within its own interval: |sample - level| no more than half
    // the interval of its segment (2^(seg+1) steps of the 14-bit scale, times 4 here).
    const int seg = (a & 0x70) >> 4;
    const int level = G711UlawExpand(ours[i]);
    EXPECT_LE(std::abs(all[i] - level), (1 << (seg + 1)) * 4 / 2 + 4) << "sample " << all[i];
  }
  EXPECT_LT(differ, 600);  // only the boundary bands
}

TEST(PlayCtrlG711, EncoderEdgeCases) {
  short in[2] = {0, -4};
  short out[2] = {0x1111, 0x1111};
  EXPECT_EQ(PC_G711Encode(out, in, 4), 0);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(out);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0x7E);
  EXPECT_EQ(out[1], 0x1111);  // two codes fill one word only
  out[0] = 0x2222;
  EXPECT_EQ(PC_G711Encode(out, in, 1), 0);
  EXPECT_EQ(out[0], 0x2222);
  EXPECT_EQ(G711UlawCompress(32767), 0x80);
  EXPECT_EQ(G711UlawCompress(-32768), 0x00);
}

}  // namespace
