#include "PlayCtrl/VideoDecCtrl.h"
#include "PlayCtrl/PlayCtrl.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "PlayCtrl/OpenGLView20.h"
#include "PlayCtrl/DecodeThread.h"
#include "PlayCtrl/RingBuffer.h"
#include "platform/RunLoop.h"
#include "PlayCtrl/Snapshot.h"
#include "PlayCtrl/colorspace.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

using namespace playctrl;

namespace {
constexpr int kMaxWaiting = 29;          // frames waiting before the intake refuses
constexpr size_t kReadBufSize = 2 * 1024 * 1024 + 8;
constexpr size_t kMaxSnapPath = 1023;

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}
// Copies into the output buffer with stores that bypass the cache: a picture there (3 MB at
// 1080p) is written once and read at most once, by the callback, and written through the cache
// it pushes the decoder's reference pictures out of the shared cache, so that decoding the
// next picture waits on memory. FinishStores() orders them before the buffer is handed on.
void StreamCopy(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__SSE2__)
  if (n >= 256) {
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
    std::memcpy(dst, src, head);
    dst += head;
    src += head;
    n -= head;
    for (; n >= 64; n -= 64, dst += 64, src += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
    }
  }
#endif
  std::memcpy(dst, src, n);
}

void FinishStores() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Packs one plane: rows of exactly `width` bytes, whatever the decoder's line stride.
void CopyPlane(uint8_t* dst, const uint8_t* src, int stride, int width, int rows) {
  if (stride == width) {
    StreamCopy(dst, src, static_cast<size_t>(width) * rows);
    return;
  }
  for (int r = 0; r < rows; ++r)
    StreamCopy(dst + static_cast<size_t>(r) * width, src + static_cast<ptrdiff_t>(r) * stride, width);
}
}  // namespace

CVideoDecCtrl::CVideoDecCtrl(void*) { colorspace_init(); }

CVideoDecCtrl::~CVideoDecCtrl() {
  StopAndWait();
  DestroyDecoder();
  av_buffer_unref(&m_readRef);
  delete m_pVideoInBuf.exchange(nullptr);
}

int CVideoDecCtrl::SetupDecoder(const char* header, int length, int depth) {
  if (!header) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: setup decoder failed, pParam is null ");
    return kSetupNoHeader;
  }
  const int w = Word(header, kVideoWidthOffset), h = Word(header, kVideoHeightOffset),
            fr = Word(header, kVideoFrameRateOffset);
  if (w == 0 || h == 0 || fr == 0) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: setup decoder failed, video param error, width=%d, height=%d, framerate=%d \n", w,
                 h, fr);
    return kSetupBadParam;
  }
  std::lock_guard<std::mutex> lock(m_intakeMutex);
  if (!m_pVideoInBuf) {
    auto* ring = new CRingBuffer(depth);
    ring->SetBufferName("video");
    m_pVideoInBuf = ring;
  }
  std::memcpy(m_videoHeader, header, kVideoInfoSize);
  m_pVideoInBuf.load()->ResetContent();
  return 0;
}

int CVideoDecCtrl::DecodeFrame(const char* data, int length, const VIDEO_FRAME_EXTRA* extra) {
  std::lock_guard<std::mutex> lock(m_intakeMutex);
  CRingBuffer* ring = m_pVideoInBuf;
  if (!ring) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: decode frame failed, m_pVideoInBuf is null ");
    return PC_E_NOT_OPEN;
  }
  if (ring->GetReadCount() >= kMaxWaiting) {
    orv::LogDebug(kLogOwner, "CVideoDecCtrl: Input frame failed, m_pVideoInBuf is full ");
    return PC_E_FULL;
  }
  // While the stream's pictures are too large, the frames that depend on them are dropped and the
  // caller told; a key frame still goes in, since it may bring a picture size within the bound.
  const bool refused = m_bPictureRefused.load();
  if (refused && !(extra && extra->flag)) return PC_E_TOO_LARGE;
  // A frame the ring cannot take (no memory for it) is not queued: the caller hears so.
  if (ring->Write(data, length, extra ? extra->flag : 0, extra ? extra->timestamp : 0.0) != 0) return PC_E_FULL;
  m_signal.Notify();
  return refused ? PC_E_TOO_LARGE : 0;
}

int64_t CVideoDecCtrl::MaxPicturePixels() {
  const long long v = std::atoll(orv::GetSetting("MAX_PICTURE_PIXELS").c_str());
  return v > 0 ? v : 7680LL * 4320;
}

void CVideoDecCtrl::RefusePicture(int width, int height) {
  if (!m_bPictureRefused.exchange(true) || orv::LogOn(orv::Level::Trace, kLogOwner))
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: picture of %dx%d refused, larger than %lld pixels ", width, height,
                 static_cast<long long>(m_maxPixels));
}

bool CVideoDecCtrl::AcceptPictureSize(int width, int height, int codedWidth, int codedHeight) {
  if (static_cast<int64_t>(width) * height <= m_maxPixels && static_cast<int64_t>(codedWidth) * codedHeight <= m_maxPixels)
    return true;
  RefusePicture(width, height);
  return false;
}

namespace {
// The decoder's format choice, made once it knows the picture's size.
AVPixelFormat GetFormat(AVCodecContext* ctx, const AVPixelFormat* formats) {
  auto* self = static_cast<CVideoDecCtrl*>(ctx->opaque);
  if (!self->AcceptPictureSize(ctx->width, ctx->height, ctx->coded_width, ctx->coded_height)) return AV_PIX_FMT_NONE;
  return avcodec_default_get_format(ctx, formats);
}
}  // namespace

int CVideoDecCtrl::SetDecDataCallBack(int port, DecCallBack_t callback, void* user) {
  std::lock_guard<std::recursive_mutex> lock(m_cbMutex);
  m_nPort = port;
  m_pCallBack = callback;
  m_pUser = user;
  return 0;
}

// The GL view of a running decode thread. The main queue makes it inside the host view; the
// decode thread draws into it and takes it down when it ends. A slot outlives the control while a
// main-queue task still holds it, and a task for an attachment that has ended makes nothing.
struct VideoViewSlot {
  std::mutex mutex;
  uint64_t generation = 0;
  orv::View* host = nullptr;
  OpenGLView20* view = nullptr;
};

bool CVideoDecCtrl::AttachView(void* hostView) {
  if (!orv::gl::Available()) {
    // No window has set up GL in this process: a view can never be made.
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: start decode failed, no video view can be made in view %p ", hostView);
    return false;
  }
  if (!m_viewSlot) m_viewSlot = std::make_shared<VideoViewSlot>();
  std::shared_ptr<VideoViewSlot> slot = m_viewSlot;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    generation = ++slot->generation;
  }
  orv::View* host = static_cast<orv::View*>(hostView);
  orv::DispatchMain([slot, generation, host] {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->generation != generation || slot->view) return;  // the thread has ended already
    OpenGLView20* view = OpenGLView20::Create();
    if (!view) {
      orv::LogDebug(kLogOwner, "CVideoDecCtrl: no GL view can be made, pictures go to the decode callback ");
      return;
    }
    orv::Rect frame = host->Frame();
    view->SetFrame({0, 0, frame.width, frame.height});
    view->SetAutoresizingMask(orv::kAutoresizeFlexibleWidth | orv::kAutoresizeFlexibleHeight);
    host->AddSubview(view);
    slot->host = host;
    slot->view = view;
  });
  m_pHostView = hostView;
  return true;
}

bool CVideoDecCtrl::HasGLView() {
  if (!m_viewSlot) return false;
  std::lock_guard<std::mutex> lock(m_viewSlot->mutex);
  return m_viewSlot->view != nullptr;
}

void CVideoDecCtrl::DrawPicture(const uint8_t* planes, int width, int height) {
  // The planes are packed at `width`, as the view reads them.
  std::lock_guard<std::mutex> lock(m_viewSlot->mutex);
  if (m_viewSlot->view) m_viewSlot->view->displayYUV420pData(const_cast<uint8_t*>(planes), width, height);
}

void CVideoDecCtrl::DetachView() {
  m_pGLView = nullptr;
  m_pHostView = nullptr;
  if (!m_viewSlot) return;
  OpenGLView20* view;
  {
    std::lock_guard<std::mutex> lock(m_viewSlot->mutex);
    ++m_viewSlot->generation;
    view = m_viewSlot->view;
    m_viewSlot->view = nullptr;
    m_viewSlot->host = nullptr;
  }
  if (!view) return;
  view->clearFrame();
  view->RemoveFromSuperview();
  view->Release();
}

void CVideoDecCtrl::JoinEnded() {
  if (m_bHaveThread && !pthread_equal(m_thread, pthread_self())) {
    pthread_join(m_thread, nullptr);
    m_bHaveThread = false;
  }
}

int CVideoDecCtrl::StartDecode(void* view) {
  std::lock_guard<std::mutex> lock(m_threadMutex);
  if (m_bRunning) return 0;
  if (m_bHaveThread && pthread_equal(m_thread, pthread_self())) {
    // Stopped and started again from the decode callback: this thread cannot wait for itself,
    // and a second one must not decode beside it. It simply goes on.
    m_bRunning = true;
    return 0;
  }
  JoinEnded();  // a thread told to stop ends after at most one wait or one frame
  if (view && !AttachView(view)) return PC_E_NO_OUTPUT;
  m_bRunning = true;
  if (CreateThread() != 0) {
    orv::LogError(kLogOwner, "CVideoDecCtrl: start decode fialed, create thread failed ");
    m_bRunning = false;
    DetachView();
    return PC_E_THREAD;
  }
  return 0;
}

int CVideoDecCtrl::CreateThread() {
  const int ret = StartDecodeThread("CVideoDecCtrl", &m_thread, &CVideoDecCtrl::DecThreadProc, this);
  if (ret == 0) m_bHaveThread = true;
  return ret;
}

int CVideoDecCtrl::StopDecode() {
  m_bRunning = false;
  m_signal.Notify();
  return 0;
}

void CVideoDecCtrl::StopAndWait() {
  std::lock_guard<std::mutex> lock(m_threadMutex);
  m_bRunning = false;
  m_signal.Notify();
  JoinEnded();
}

int CVideoDecCtrl::ClearBuffer() {
  std::lock_guard<std::mutex> lock(m_intakeMutex);
  if (CRingBuffer* ring = m_pVideoInBuf) ring->ResetContent();
  return 0;
}

int CVideoDecCtrl::SnapShot(const char* path) {
  if (!path || !*path || std::strlen(path) > kMaxSnapPath) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: snapshot refused, the path is empty or longer than %zu characters ", kMaxSnapPath);
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_snapMutex);
  m_snapPath = path;
  m_bSnapShot = true;
  return 0;
}

int CVideoDecCtrl::InitDecoder() {
  DestroyDecoder();
  m_pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);  // every video stream is decoded as H.264
  if (!m_pCodec) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: init decoder failed, m_pCodec is null ");
    return kInitNoCodec;
  }
  m_pCodecContext = avcodec_alloc_context3(m_pCodec);
  if (!m_pCodecContext) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: init decoder failed, m_pCodecContex is null ");
    return kInitNoContext;
  }
  m_pCodecContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
  m_pCodecContext->error_concealment = FF_EC_DEBLOCK;
  m_pCodecContext->thread_count = 1;  // this thread is the port's one decode thread
  // Finished rows are copied while the decoder's writes are still in the cache, instead of
  // the whole picture from memory once it is done. Bands come on this thread (one decode
  // thread); the H.264 decoder reports them without advertising it, and a picture whose bands
  // did not all come is copied whole.
  m_pCodecContext->opaque = this;
  m_pCodecContext->draw_horiz_band = &CVideoDecCtrl::DrawBand;
  // A camera's stream claims its picture size in its parameter sets: a larger one than any
  // camera makes is refused, both where the decoder learns the size and where it would allocate.
  m_maxPixels = MaxPicturePixels();
  m_pCodecContext->max_pixels = m_maxPixels;
  m_pCodecContext->get_format = &GetFormat;
  m_band = BandCopy{};
  if (avcodec_open2(m_pCodecContext, m_pCodec, nullptr) < 0) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: init decoder fialed, avcodec_open failed ");
    DestroyDecoder();
    return kInitOpenFailed;
  }
  m_pFrame = av_frame_alloc();
  m_pPacket = av_packet_alloc();
  if (!m_pFrame || !m_pPacket) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: init decoder failed, m_pFrame is null ");
    DestroyDecoder();
    return kInitNoFrame;
  }
  m_bDecoderReady = true;
  orv::LogDebug(kLogOwner, "CVideoDecCtrl: init decoder success! ");
  return 0;
}

int CVideoDecCtrl::DestroyDecoder() {
  if (m_pCodecContext || m_pFrame || m_pPacket) orv::LogDebug(kLogOwner, "CVideoDecCtrl: begin destroy decoder ");
  avcodec_free_context(&m_pCodecContext);
  av_frame_free(&m_pFrame);
  av_packet_free(&m_pPacket);
  m_bDecoderReady = false;
  return 0;
}

int CVideoDecCtrl::SavePicture(const uint8_t* rgb, int width, int height) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m_snapMutex);
    path = m_snapPath;
  }
  return WriteJpegFile(path.c_str(), rgb, width, height);
}

void* CVideoDecCtrl::DecThreadProc(void* ctrl) {
  static_cast<CVideoDecCtrl*>(ctrl)->ThreadLoop();
  return nullptr;
}

void CVideoDecCtrl::ThreadLoop() {
  orv::LogDebug(kLogOwner, "DecThreadProc: enter decoder thread ");
  if (m_bRunning && !m_readRef) m_readRef = av_buffer_alloc(kReadBufSize + AV_INPUT_BUFFER_PADDING_SIZE);
  orv::LogDebug(kLogOwner, "DecThreadProc: enter decode thread loop... ");
  m_chain = ChainState{};
  m_lastRefusedFormat = -1;
  bool waitingForWhole = false;
  while (m_bRunning) {
    if (!m_bDecoderReady) {
      m_chain = ChainState{};
      if (InitDecoder() != 0) {
        const uint64_t seen = m_signal.Seen();
        if (m_bRunning) m_signal.Wait(seen, 1000);  // retry once a second (a stop wakes it)
        continue;
      }
    }
    CRingBuffer* ring = m_pVideoInBuf;
    int flag = 0;
    double ts = 0;
    const uint64_t seen = m_signal.Seen();
    int n = ring ? ring->ReadWith(&CVideoDecCtrl::ReserveRead, this, &flag, &ts) : 0;
    if (n <= 0) {
      if (m_bRunning) m_signal.Wait(seen, 10);
      continue;
    }
    if (n <= kFrameHeaderSize) {
      // Once as a stretch of short frames begins (each one at debug level 2): a source that
      // keeps sending them must not bury every other line.
      if (!waitingForWhole || orv::LogOn(orv::Level::Trace, kLogOwner))
        orv::LogDebug(kLogOwner, "DecThreadProc: read buffer size < sizeof(KDX_VIDEO_FRAME_HEADER) waiting for buffer ");
      waitingForWhole = true;
      SleepMs(10);
      continue;
    }
    waitingForWhole = false;
    ProcessFrame(reinterpret_cast<const char*>(m_readRef->data), n, flag, ts, true);
  }
  // Exit: release what the thread made; the read buffer and the ring stay.
  std::vector<char>().swap(m_outBuf);
  m_band = BandCopy{};
  std::vector<char>().swap(m_rgbBuf);
  DetachView();
  {
    std::lock_guard<std::recursive_mutex> lock(m_cbMutex);
    m_frameInfo = FRAME_INFO{};
  }
  DestroyDecoder();
  orv::LogDebug(kLogOwner, "DecThreadProc: exit decode thread loop... ");
}

char* CVideoDecCtrl::ReserveRead(void* ctrl, int need, int* size) {
  AVBufferRef*& ref = static_cast<CVideoDecCtrl*>(ctrl)->m_readRef;
  const size_t want = std::max(kReadBufSize, static_cast<size_t>(need)) + AV_INPUT_BUFFER_PADDING_SIZE;
  // A buffer the decoder still holds a reference to is left to it; the next frame gets a new one.
  if (ref && (ref->size < want || !av_buffer_is_writable(ref))) av_buffer_unref(&ref);
  if (!ref) ref = av_buffer_alloc(want);
  if (!ref) {
    *size = 0;
    return nullptr;
  }
  *size = static_cast<int>(std::min<size_t>(ref->size - AV_INPUT_BUFFER_PADDING_SIZE, INT32_MAX));
  return reinterpret_cast<char*>(ref->data);
}

bool CVideoDecCtrl::CheckChain(const char* buf, int& n, int& flag, ChainState& st) {
  if (n <= kFrameHeaderSize || static_cast<uint32_t>(Word(buf, n - kFrameHeaderSize)) != kFrameHeaderMagic)
    return true;  // no index block: decoded whatever came before
  const uint32_t frameIndex = static_cast<uint32_t>(Word(buf, n - 8));
  const uint32_t keyIndex = static_cast<uint32_t>(Word(buf, n - 4));
  flag = frameIndex == keyIndex ? 1 : 0;
  if (frameIndex == keyIndex) {
    st.lastKeyIndex = st.lastFrameIndex = frameIndex;
  } else if (keyIndex != st.lastKeyIndex) {
    orv::LogDebug(kLogOwner, "DecThreadProc: pHeader->keyframe_index[%lu] != last_keyframe_index[%lu] \n",
                 static_cast<unsigned long>(keyIndex), static_cast<unsigned long>(st.lastKeyIndex));
    return false;
  } else if (frameIndex != st.lastFrameIndex + 1) {
    orv::LogDebug(kLogOwner, "DecThreadProc: pHeader->frame_index[%lu] != last_frame_index+1[%lu] \n",
                 static_cast<unsigned long>(frameIndex), static_cast<unsigned long>(st.lastFrameIndex + 1));
    return false;
  } else {
    st.lastFrameIndex = frameIndex;
  }
  n -= kFrameHeaderSize;  // the index block is ours, not the decoder's
  return true;
}

void CVideoDecCtrl::ProcessFrame(const char* data, int length, int flag, double timestamp, bool onThread) {
  if (!data || length <= 0 || !m_bDecoderReady) return;
  if (!CheckChain(data, length, flag, m_chain)) return;
  DecodeOne(data, length, flag, timestamp, onThread);
}

void CVideoDecCtrl::DecodeOne(const char* data, int length, int flag, double timestamp, bool onThread) {
  m_pPacket->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  m_pPacket->size = length;
  if (onThread && m_readRef && m_pPacket->data == m_readRef->data) {
    // The frame lies in the read buffer: zero the decoder's padding behind it (the index block
    // may have stood there) and let the decoder reference the buffer rather than copy it.
    std::memset(m_readRef->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    m_pPacket->buf = m_readRef;
  }
  // The flag and the timestamp travel with the packet, by its pts, to the picture it gives.
  const int64_t pts = m_nextPts++;
  m_packetInfo[pts % 64] = PacketInfo{flag, timestamp};
  m_pPacket->pts = pts;
  int ret = avcodec_send_packet(m_pCodecContext, m_pPacket);
  m_pPacket->buf = nullptr;  // the decoder took its own reference; ours stays with the control
  m_pPacket->data = nullptr;
  m_pPacket->size = 0;
  if (ret < 0 && ret != AVERROR(EAGAIN)) {
    m_bDecoderReady = false;  // re-created before the next frame
    if (static_cast<int64_t>(m_pCodecContext->width) * m_pCodecContext->height > m_maxPixels)
      RefusePicture(m_pCodecContext->width, m_pCodecContext->height);
    char hex[33] = {0};
    for (int i = 0; i < 16 && i < length; ++i) std::snprintf(hex + 2 * i, 3, "%02x", static_cast<uint8_t>(data[i]));
    orv::LogWarn(kLogOwner, "DecThreadProc: decode one frame error, size=%d, first 16 bytes=%s \n", length, hex);
    return;
  }
  for (;;) {
    ret = avcodec_receive_frame(m_pCodecContext, m_pFrame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) {
      m_bDecoderReady = false;
      orv::LogWarn(kLogOwner, "DecThreadProc: decode one frame error, size=%d, receive failed ", length);
      return;
    }
    if (onThread && !m_bRunning) {
      av_frame_unref(m_pFrame);
      return;
    }
    int64_t framePts = m_pFrame->pts != AV_NOPTS_VALUE ? m_pFrame->pts : m_pFrame->best_effort_timestamp;
    if (framePts == AV_NOPTS_VALUE || framePts < 0 || framePts > pts || pts - framePts >= 64) framePts = pts;
    const PacketInfo& info = m_packetInfo[framePts % 64];
    OutputPicture(m_pFrame, info.flag, info.timestamp);
    av_frame_unref(m_pFrame);
  }
}

bool CVideoDecCtrl::ShowsPictureFormat(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

const char* CVideoDecCtrl::ShownPictureFormats() { return "yuv420p, yuvj420p"; }

void CVideoDecCtrl::DrawBand(AVCodecContext* ctx, const AVFrame* src, int*, int y, int type, int height) {
  auto* self = static_cast<CVideoDecCtrl*>(ctx->opaque);
  BandCopy& b = self->m_band;
  if (y == 0) {
    // A new picture. Only a frame picture in the packed 4:2:0 layout that leaves the decoder as
    // soon as it is decoded (no reordering) is copied in bands; any other goes whole at output.
    b = BandCopy{};
    if (type != 3 /* a frame, not a field */ || ctx->has_b_frames != 0) return;
    if (!ShowsPictureFormat(src->format)) return;
    const int w = ctx->width, h = ctx->height;
    if (w <= 0 || h <= 0) return;
    const size_t need = 16 + static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    if (need > static_cast<size_t>(INT32_MAX)) return;
    {
      std::lock_guard<std::recursive_mutex> lock(self->m_cbMutex);
      if (!self->m_pCallBack) return;  // nothing to hand on
    }
    if (static_cast<int64_t>(w) * h > self->m_maxPixels) return;
    if (self->m_outBuf.size() < need) self->m_outBuf.resize(need);
    for (int i = 0; i < 3; ++i) {
      b.planes[i] = src->data[i];
      b.linesize[i] = src->linesize[i];
    }
    b.width = w;
    b.height = h;
    b.valid = true;
  }
  if (!b.valid) return;
  // Bands of one picture come in order, each one below the rows already there.
  if (src->data[0] != b.planes[0] || y > b.rows || height <= 0) {
    b.valid = false;
    return;
  }
  const int w = b.width, h = b.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int end = std::min(h, y + height);
  if ((end & 1) && end < h) {  // a chroma row would be half finished
    b.valid = false;
    return;
  }
  const size_t ySize = static_cast<size_t>(w) * h, cSize = static_cast<size_t>(cw) * ch;
  uint8_t* dy = reinterpret_cast<uint8_t*>(self->m_outBuf.data() + 16);
  uint8_t* dv = dy + ySize;
  uint8_t* du = dv + cSize;
  const int cy0 = y / 2, cy1 = std::min(ch, (end + 1) / 2);
  CopyPlane(dy + static_cast<size_t>(y) * w, b.planes[0] + static_cast<ptrdiff_t>(y) * b.linesize[0], b.linesize[0], w,
            end - y);
  if (cy1 > cy0) {
    CopyPlane(du + static_cast<size_t>(cy0) * cw, b.planes[1] + static_cast<ptrdiff_t>(cy0) * b.linesize[1],
              b.linesize[1], cw, cy1 - cy0);
    CopyPlane(dv + static_cast<size_t>(cy0) * cw, b.planes[2] + static_cast<ptrdiff_t>(cy0) * b.linesize[2],
              b.linesize[2], cw, cy1 - cy0);
  }
  b.rows = std::max(b.rows, end);
}

void CVideoDecCtrl::OutputPicture(const AVFrame* f, int flag, double timestamp) {
  // Whatever happens to this picture, the output buffer's bands are used at most once.
  const BandCopy band = m_band;
  m_band.valid = false;
  if (!ShowsPictureFormat(f->format)) {
    if (f->format != m_lastRefusedFormat || orv::LogOn(orv::Level::Trace, kLogOwner)) {
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
      orv::LogWarn(kLogOwner, "CVideoDecCtrl: picture format %s is not supported, only yuv420p is shown ",
                   name ? name : "unknown");
      m_lastRefusedFormat = f->format;
    }
    return;
  }
  const int w = f->width, h = f->height;
  if (w <= 0 || h <= 0) return;
  // The output buffer and the snapshot's RGB buffer are sized from the picture: never beyond the
  // bound, whatever the decoder let through.
  if (static_cast<int64_t>(w) * h > m_maxPixels) {
    RefusePicture(w, h);
    return;
  }
  m_bPictureRefused = false;
  std::lock_guard<std::recursive_mutex> lock(m_cbMutex);
  if (!m_pCallBack) return;  // without a callback a picture is only decoded
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t ySize = static_cast<size_t>(w) * h, cSize = static_cast<size_t>(cw) * ch;
  const size_t need = 16 + ySize + 2 * cSize;
  if (need > static_cast<size_t>(INT32_MAX)) return;
  // The bands are this very picture, all of its rows, as the decoder left them: no cropping
  // from the top or the left, and no concealment that rewrote rows after they were copied.
  bool banded = band.valid && band.rows >= h && band.width == w && band.height == h && m_outBuf.size() >= need &&
                f->decode_error_flags == 0 && !(f->flags & AV_FRAME_FLAG_CORRUPT);
  for (int i = 0; banded && i < 3; ++i)
    banded = f->data[i] == band.planes[i] && f->linesize[i] == band.linesize[i];
  if (m_outBuf.size() < need) m_outBuf.resize(need);
  char* out = m_outBuf.data();
  // Planes are packed at the picture's width: readers take them as packed rows.
  const int32_t head[4] = {w, cw, cw, 0};
  std::memcpy(out, head, sizeof head);
  uint8_t* dy = reinterpret_cast<uint8_t*>(out + 16);
  uint8_t* dv = dy + ySize;
  uint8_t* du = dv + cSize;
  if (!banded) {
    CopyPlane(dy, f->data[0], f->linesize[0], w, h);
    CopyPlane(du, f->data[1], f->linesize[1], cw, ch);
    CopyPlane(dv, f->data[2], f->linesize[2], cw, ch);
  }
  FinishStores();
  const int len = static_cast<int>(need);

  m_frameInfo.nWidth = w;
  m_frameInfo.nHeight = h;
  m_frameInfo.nStamp = static_cast<int32_t>(static_cast<uint32_t>(timestamp));
  m_frameInfo.nKeyFlag = flag;
  m_frameInfo.nFrameRate = 25;
  m_frameInfo.nStreamType = 1;
  m_frameInfo.nYStride = w;
  m_frameInfo.nVStride = cw;
  m_frameInfo.nUStride = cw;
  m_frameInfo.nFourthStride = 0;
  if (HasGLView())
    DrawPicture(dy, w, h);
  else
    m_pCallBack(m_nPort, out, len, &m_frameInfo, m_pUser);

  if (m_bSnapShot.exchange(false)) {
    const size_t rgbSize = static_cast<size_t>(w) * h * 3;
    if (m_rgbBuf.size() < rgbSize) m_rgbBuf.resize(rgbSize);
    if (YUVToRGB(24, w, h, out, m_rgbBuf.data(), w * 3))
      SavePicture(reinterpret_cast<const uint8_t*>(m_rgbBuf.data()), w, h);
    else
      orv::LogWarn(kLogOwner, "DecThreadProc: Yuv2Rgb failed ");
  }
}
