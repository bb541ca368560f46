// A player's video decode control: a frame ring fed by the intake, and a decode thread that checks
// the frame-index chain, decodes H.264 with libavcodec and hands each picture on.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlayCtrl/FrameSignal.h"
#include "PlayCtrl/PlayCtrl.h"
#include "PlayCtrl/PlayDefine.h"

class CRingBuffer;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

class CVideoDecCtrl {
 public:
  // Results of SetupDecoder and InitDecoder; the player reports a failed set-up as
  // PC_E_SETUP_FAILED, so these stay inside the library.
  enum {
    kSetupNoHeader = -31,
    kSetupBadParam = -32,
    kInitNoCodec = -31,
    kInitNoContext = -32,
    kInitNoFrame = -33,
    kInitOpenFailed = -34,
  };

  explicit CVideoDecCtrl(void* owner);
  virtual ~CVideoDecCtrl();
  CVideoDecCtrl(const CVideoDecCtrl&) = delete;
  CVideoDecCtrl& operator=(const CVideoDecCtrl&) = delete;

  int SetupDecoder(const char* header, int length, int depth);
  int DecodeFrame(const char* data, int length, const VIDEO_FRAME_EXTRA* extra);
  int SetDecDataCallBack(int port, DecCallBack_t callback, void* user);
  int StartDecode(void* view);
  int StopDecode();
  int ClearBuffer();
  int SnapShot(const char* path);
  int InitDecoder();
  int DestroyDecoder();
  int CreateThread();
  int SavePicture(const uint8_t* rgb, int width, int height);
  static void* DecThreadProc(void* ctrl);

  // The chain of frame indices that the index block carries.
  struct ChainState {
    uint32_t lastKeyIndex = 0;
    uint32_t lastFrameIndex = 0;
  };
  // Checks a frame that may end in a KDX_VIDEO_FRAME_HEADER: false when it breaks the chain and
  // is dropped; otherwise the block is cut off (`length` shrinks) and `flag` follows it.
  static bool CheckChain(const char* data, int& length, int& flag, ChainState& state);
  // One frame as the decode thread takes it from the ring: chain check, decode, picture output,
  // on the caller's thread. The decoder must be open (InitDecoder). On the decode thread a stop
  // request ends the frame before its picture is handed on.
  void ProcessFrame(const char* data, int length, int flag, double timestamp, bool onThread = false);

  // The decoded picture formats (libavcodec's AVPixelFormat values) that the view shows: 8-bit
  // 4:2:0; pictures of any other format are decoded and dropped. ShownPictureFormats names them.
  static bool ShowsPictureFormat(int format);
  static const char* ShownPictureFormats();

  // Stops the thread and waits until it has ended (used when the library is freed).
  void StopAndWait();
  bool IsRunning() const { return m_bRunning; }
  // False once the decoder refused a frame, until it is re-created (InitDecoder).
  bool DecoderReady() const { return m_bDecoderReady; }
  // The largest picture (width x height) decoded: the MAX_PICTURE_PIXELS setting.
  static int64_t MaxPicturePixels();
  // True from a picture refused for its size until a picture within the bound comes out.
  bool PictureRefused() const { return m_bPictureRefused; }
  // Asked once the decoder knows a picture's size (and coded size), before it allocates anything
  // for it: false, the picture refused, above the bound.
  bool AcceptPictureSize(int width, int height, int codedWidth, int codedHeight);
  CRingBuffer* Ring() const { return m_pVideoInBuf.load(); }

 private:
  void ThreadLoop();
  // Gives the ring the read buffer for a frame of `need` bytes (see CRingBuffer::ReadWith).
  static char* ReserveRead(void* ctrl, int need, int* size);
  void DecodeOne(const char* data, int length, int flag, double timestamp, bool onThread);
  void OutputPicture(const AVFrame* frame, int flag, double timestamp);
  static void DrawBand(AVCodecContext* ctx, const AVFrame* src, int offset[], int y, int type, int height);
  void RefusePicture(int width, int height);
  void JoinEnded();

  // The place where a picture meets a view. Views live outside this library; until one is
  // attached every picture goes to the decode callback.
  bool AttachView(void* hostView);
  void DrawPicture(const uint8_t* planes, int width, int height);
  void DetachView();
  bool HasGLView();

  std::mutex m_intakeMutex;
  std::atomic<CRingBuffer*> m_pVideoInBuf{nullptr};
  char m_videoHeader[playctrl::kVideoInfoSize] = {0};
  pthread_t m_thread{};
  bool m_bHaveThread = false;
  std::mutex m_threadMutex;  // serialises start and stop of the thread
  std::atomic<bool> m_bRunning{false};
  CFrameSignal m_signal;  // queued frames and stop requests wake the thread
  std::atomic<bool> m_bDecoderReady{false};
  std::atomic<bool> m_bPictureRefused{false};
  int64_t m_maxPixels = 0;  // of the decoder open now
  // The read buffer: reference-counted, with the decoder's zeroed padding behind every frame,
  // so the decoder takes a reference to the frame instead of copying it.
  AVBufferRef* m_readRef = nullptr;
  ChainState m_chain;

  // Callback, port and user value; held during a callback so that clearing them waits for it.
  std::recursive_mutex m_cbMutex;
  int m_nPort = 0;
  DecCallBack_t m_pCallBack = nullptr;
  void* m_pUser = nullptr;
  FRAME_INFO m_frameInfo{};

  const AVCodec* m_pCodec = nullptr;
  AVCodecContext* m_pCodecContext = nullptr;
  AVFrame* m_pFrame = nullptr;
  AVPacket* m_pPacket = nullptr;
  int m_lastRefusedFormat = -1;
  // Flag and timestamp of the packets in the decoder, found again by the picture's pts.
  struct PacketInfo {
    int flag;
    double timestamp;
  };
  PacketInfo m_packetInfo[64] = {};
  int64_t m_nextPts = 0;

  void* m_pGLView = nullptr;
  void* m_pHostView = nullptr;
  std::shared_ptr<struct VideoViewSlot> m_viewSlot;

  std::mutex m_snapMutex;
  std::atomic<bool> m_bSnapShot{false};
  std::string m_snapPath;

  // The picture being decoded, copied into the output buffer band by band as the decoder
  // finishes its rows (still in the cache): which picture, and how many of its rows are there.
  struct BandCopy {
    bool valid = false;
    const uint8_t* planes[3] = {};
    int linesize[3] = {};
    int width = 0, height = 0;
    int rows = 0;  // rows 0 .. rows - 1 are in the output buffer
  };
  BandCopy m_band;
  // Work buffers of the decode thread, sized from the picture.
  std::vector<char> m_outBuf;
  std::vector<char> m_rgbBuf;
};
