/*
 * Checks three helpers: conversion between UTF-8 and GB 18030, JPEG coding of RGB pixels, and
 * writing a file under its final name in one step. The first two are tested by a round trip and
 * with input they must refuse. The file tests work in a new directory under /tmp and remove what
 * they made at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Jpeg.h"
#include "platform/TextEncoding.h"

TEST(TextEncoding, AliasOfTheDemoBecomesGb18030Hex) {
  std::string gb;
  ASSERT_TRUE(orv::Utf8ToGb18030("烟感", &gb));
  EXPECT_EQ(orv::HexUpper(gb), "D1CCB8D0");
  std::string back;
  ASSERT_TRUE(orv::Gb18030ToUtf8(gb, &back));
  EXPECT_EQ(back, "烟感");
  // Four-byte sequences exist only in GB 18030 (not in GBK).
  ASSERT_TRUE(orv::Utf8ToGb18030("\xF0\x9F\x98\x80", &gb));
  // gb still held the 4 bytes of the alias, so a size of 4 also shows that the output is replaced;
  // appending would give 8.
  EXPECT_EQ(gb.size(), 4u);
}

TEST(TextEncoding, InvalidInputIsRefused) {
  // Preset so that the check after both failures shows the output is left alone.
  std::string out = "unchanged";
  EXPECT_FALSE(orv::Utf8ToGb18030("abc\xC3", &out));  // cut sequence
  EXPECT_FALSE(orv::Utf8ToGb18030("\xFF\xFE", &out));
  EXPECT_EQ(out, "unchanged");
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(orv::HexUpper(std::string("\x00\x7f\xab", 3)), "007FAB");
}

TEST(Jpeg, RoundTripKeepsTheColours) {
  const int w = 64, h = 48;
  std::vector<uint8_t> rgb(w * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(y * w + x) * 3];
      // Red changes at x = 32 and green at y = 24, which makes four flat areas.
      p[0] = x < w / 2 ? 220 : 20;
      p[1] = y < h / 2 ? 200 : 40;
      p[2] = 90;
    }
  std::vector<uint8_t> jpeg, back;
  ASSERT_TRUE(orv::EncodeJpegRgb(rgb.data(), w, h, w * 3, 100, &jpeg));
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  int bw = 0, bh = 0;
  ASSERT_TRUE(orv::DecodeJpegRgb(jpeg.data(), jpeg.size(), &back, &bw, &bh));
  ASSERT_EQ(bw, w);
  ASSERT_EQ(bh, h);
  // One point in each area, well away from the edges, where JPEG blurs colours. The tolerance of 6
  // allows for the lossy coding.
  for (int y : {8, 40})
    for (int x : {8, 56})
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(back[(y * w + x) * 3 + c], rgb[(y * w + x) * 3 + c], 6) << x << "," << y << " c" << c;
  EXPECT_FALSE(orv::EncodeJpegRgb(rgb.data(), 0, h, w * 3, 90, &jpeg));
  // A row needs 64 * 3 = 192 bytes, and a stride of 64 would make the rows overlap.
  EXPECT_FALSE(orv::EncodeJpegRgb(rgb.data(), w, h, w, 90, &jpeg));  // stride shorter than a row
  // Raw pixels without a JPEG header must be refused.
  EXPECT_FALSE(orv::DecodeJpegRgb(rgb.data(), 100, &back, &bw, &bh));
}

TEST(Jpeg, FilesAppearWhole) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/orv_jpeg_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/a.jpg";
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(orv::WriteFileAtomically(path, bytes, sizeof bytes));
  std::ifstream f(path, std::ios::binary);
  std::vector<char> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), sizeof bytes);
  EXPECT_FALSE(orv::WriteFileAtomically(std::string(dir) + "/missing/x.jpg", bytes, sizeof bytes));
  std::remove(path.c_str());
  rmdir(dir);
}

// The temporary file is always made new: a link planted under a name the writer might pick (a
// guessable one such as the path with the process number) is neither followed nor replaced.
TEST(Jpeg, TemporaryFileNeverFollowsAPlantedLink) {
  char dir[] = "/tmp/orv_jpeg_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/a.jpg", victim = std::string(dir) + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The link points at the victim, so a writer that opened this name and followed it would
  // overwrite "keep".
  const std::string planted = path + ".part" + std::to_string(getpid());
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  const uint8_t bytes[] = {9, 8, 7};
  ASSERT_TRUE(orv::WriteFileAtomically(path, bytes, sizeof bytes));
  std::ifstream v(victim);
  std::string kept((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  struct stat st;
  // lstat does not follow links, so a link standing at the final path would be noticed.
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);
  std::remove(planted.c_str());
  std::remove(victim.c_str());
  std::remove(path.c_str());
  rmdir(dir);
}
