// Luma planes for the decoder laid out as the packed picture of the decode callback wants them:
// 16 bytes of line sizes, the luma rows at the picture's width, then the chroma planes. A picture
// decoded into such a plane is handed over with only its chroma planes copied behind the luma
// rows, instead of all three planes into a work buffer (at 1080p, 2 MB a picture not moved).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <memory>

struct AVFrame;

class CPictureBufferPool {
 public:
  // Where a block's luma plane begins: room for the 16-byte head in front of it, and the
  // allocator's alignment kept for the decoder.
  static constexpr size_t kLumaOffset = 64;
  static constexpr size_t kHeadSize = 16;
  static constexpr int kMaxBlocks = 48;  // blocks alive at once; past this, the default buffers

  struct Block {
    uint8_t* luma;     // the plane the decoder fills, kLumaOffset into the block
    size_t room;       // bytes from `luma - kHeadSize` to the block's end
    size_t lumaBytes;  // bytes from `luma` the decoder may read or write (its padding included)
  };

  CPictureBufferPool();
  ~CPictureBufferPool();
  CPictureBufferPool(const CPictureBufferPool&) = delete;
  CPictureBufferPool& operator=(const CPictureBufferPool&) = delete;

  // Replaces plane 0 of a frame the default allocator has just filled by a block of this pool,
  // when that plane is packed (its line size is the picture's `width`) and in a buffer of its
  // own. False leaves the frame as it was.
  bool Substitute(AVFrame* frame, int width, int height);

  // The block that holds the luma plane of `frame`, when its rows are packed from the block's
  // start and the block has room for the packed picture of the frame's size.
  bool Find(const AVFrame* frame, Block* block) const;

 private:
  struct State;
  std::shared_ptr<State> m_state;  // shared with every block still held by a frame
};
