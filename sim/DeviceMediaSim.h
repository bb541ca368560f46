// What a camera or recorder does on its command connection beyond commands: it plays back its
// recorded files and a recorder's channels by time (a clip cut into playback packs), talks (takes
// the talk request, sends its own talk audio) and takes and serves whole files. Written from the
// byte layouts of these messages; attached to a DeviceSim, whose received list keeps every
// request's exact text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/DeviceSim.h"

namespace orvsim {

// One frame of a recorded clip.
struct ClipFrame {
  uint8_t media = 0;  // 0 video, 1 audio
  bool key = false;
  uint32_t timestamp = 0;
  std::string bytes;
};

// Records of the stream descriptions, written by offset (little-endian).
std::string KdxVideoInfoBytes(const std::string& codec, int width, int height, int fps, int bitrate,
                              const std::string& config);                            // 316 bytes
std::string KdxAudioInfoBytes(const std::string& codec, int rate, int bits, int channels, int bitrate);  // 56
std::string NetVideoParamBytes(const std::string& codec, int width, int height, int fps, int bitrate,
                               const std::string& config);                           // 536 bytes
std::string NetAudioParamBytes(const std::string& codec, int rate, int bits, int channels, int bitrate);  // 276
std::string Base64Encode(const std::string& bytes);

// One playback pack: the 20-byte head, then the data.
std::string PlaybackPack(uint32_t timestamp, uint16_t seq, uint8_t kind, uint8_t frameType, uint8_t media,
                         uint32_t index, const std::string& data);
// A frame cut into packs of at most maxData data bytes (kinds 1, 0..., 16, or one pack of 17);
// seq counts on from *seq.
std::vector<std::string> CutIntoPacks(const ClipFrame& f, uint32_t index, size_t maxData, uint16_t* seq);
// A MEDIA_DATA_MESSAGE payload: the text with its POS element, four zero bytes, the data.
std::string DataMessage(int code, long long startPos, long long dataLen, const std::string& data,
                        const std::string& extraPosAttributes = "");

class DeviceMediaSim {
 public:
  // The faults of a download, each at an absolute file offset and each happening once.
  struct DownloadFaults {
    long long loseAt = -1;        // the data message at this offset is not sent
    long long stallAt = -1;       // sending stops here until the client asks again
    long long dropAt = -1;        // the connection is closed here
    long long wrongLengthAt = -1; // this message's DataLen says more bytes than follow
    int silentRequests = 0;       // requests after the first that are answered but get no data
  };
  // Waits (bounded) until this many download requests have come.
  bool WaitDownloadRequests(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

  explicit DeviceMediaSim(DeviceSim* device);
  ~DeviceMediaSim();
  DeviceMediaSim(const DeviceMediaSim&) = delete;
  DeviceMediaSim& operator=(const DeviceMediaSim&) = delete;

  // Ends a playback or download in progress (before the device stops).
  void Stop() { StopWorker(); }

  // --- playback -------------------------------------------------------------------------------
  void AddFile(const std::string& name, const std::vector<ClipFrame>& clip);
  void AddRecording(unsigned channel, const std::vector<ClipFrame>& clip);
  void SetSearchAnswer(const std::string& body);
  // The stream description's Base64 attributes (raw record bytes) and VideoSeconds.
  void SetDescription(const std::string& video, const std::string& audio, int seconds);
  void SetPackData(size_t maxData);
  // Playback holds after this many frames until a resume command (front-end action 2, recorder
  // 3005) comes; -1 never holds. A front-end seek (action 5) goes on at the frame its StartPos
  // names.
  void SetHoldAfter(int frames);
  // The pack with this number (counted over the whole playback, from 0) is not sent.
  void SetLosePack(int packNumber);
  // The head of the pack with this number announces one byte more than it carries.
  void SetBadLengthPack(int packNumber);
  int FramesSent() const;

  // --- talk -----------------------------------------------------------------------------------
  // The result of a talk start (0 accepts) and the audio frames sent once talk runs.
  void SetTalk(int startResult, const std::vector<std::string>& audio);

  // --- files ----------------------------------------------------------------------------------
  void SetUploadAnswer(int result, int type);
  // The files the client uploaded, by the FilePath of their request, as they arrived.
  std::map<std::string, std::string> Uploads() const;
  bool WaitUpload(const std::string& path, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  void AddServedFile(const std::string& name, const std::string& bytes);
  void SetDownloadChunk(size_t bytes);
  void SetDownloadFaults(const DownloadFaults& faults);
  // Download requests seen (their StartPos in order) and stops seen.
  std::vector<long long> DownloadStarts() const;
  // True once sending has reached the stall offset and is waiting.
  bool WaitStalled(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

 private:
  struct Upload {
    std::string path;
    std::string bytes;
    bool active = false;
  };

  bool Handle(const DeviceSim::Message& m);
  bool HandleReplay(const DeviceSim::Message& m);
  bool HandleRecorder(const DeviceSim::Message& m);
  bool HandleTalk(const DeviceSim::Message& m);
  bool HandleData(const DeviceSim::Message& m);
  bool HandleTransfer(const DeviceSim::Message& m);
  void Reply(int conn, const std::string& type, const std::string& code, int flag, const std::string& body);
  void StartPlayback(int conn, const std::vector<ClipFrame>& clip);
  void StartDownload(int conn, const std::string& bytes, long long start);
  void StopWorker();
  void PlaybackLoop(int conn, std::vector<ClipFrame> clip);
  void DownloadLoop(int conn, std::string bytes, long long start);
  bool Running(unsigned generation) const;

  DeviceSim* device_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::thread worker_;
  unsigned generation_ = 0;  // a new playback or download, or a stop, ends the one before

  std::map<std::string, std::vector<ClipFrame>> files_;
  std::map<unsigned, std::vector<ClipFrame>> recordings_;
  std::string searchAnswer_;
  std::string videoParam_, audioParam_;
  int seconds_ = 0;
  size_t packData_ = 4096;
  int holdAfter_ = -1;
  bool holding_ = false;
  long seekTo_ = -1;
  int losePack_ = -1;
  int badLengthPack_ = -1;
  int framesSent_ = 0;

  int talkResult_ = 0;
  std::vector<std::string> talkAudio_;

  int uploadResult_ = 0, uploadType_ = 1;
  Upload upload_;
  std::map<std::string, std::string> uploads_;
  std::map<std::string, std::string> served_;
  size_t chunk_ = 65536;
  DownloadFaults faults_;
  bool stalled_ = false;
  std::vector<long long> downloadStarts_;
};

}  // namespace orvsim
