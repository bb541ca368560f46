// The demo's live view in miniature, for the suites and benchmarks that decode what the SDK
// delivers: a play port per device, opened at the device's stream description (message 0x2004)
// as the demo opens it, fed every video frame of the device, its pictures counted. The message
// and media callbacks are plain functions; the devices are named before the watches begin.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/FuncDefine.h"
#include "PlayCtrl/PlayCtrl.h"

namespace orvtest {

class LiveViewPorts {
 public:
  static LiveViewPorts& Get() {
    static LiveViewPorts v;
    return v;
  }
  // The devices whose streams are decoded, by the identifier their messages and frames carry;
  // any open port is closed first.
  void Watch(const std::vector<std::string>& devIds) {
    CloseAll();
    ids_ = devIds;
    views_.reset(new View[devIds.size()]);
  }
  static int OnMsg(unsigned int code, char* data, unsigned int len) {
    if (code != KDX_MSG_RSP_ADD_WATCH || len < sizeof(KDX_STREAM_INFO)) return 0;
    KDX_STREAM_INFO info;
    std::memcpy(&info, data, sizeof info);
    LiveViewPorts& v = Get();
    int i = v.Index(info.devId);
    if (i >= 0 && info.result == 0) v.views_[i].Open(info.videoInfo, &v.views_[i]);
    return 0;
  }
  static int OnMedia(char* devId, unsigned int type, unsigned char* data, unsigned int len, KDX_EXT_DATA* ext) {
    LiveViewPorts& v = Get();
    int i = type == KDX_MEDIA_VIDEO ? v.Index(devId) : -1;
    if (i >= 0) v.views_[i].Feed(data, len, ext ? ext->flag : 0);
    return 0;
  }
  size_t Devices() const { return ids_.size(); }
  long Pictures(size_t i) const { return i < ids_.size() ? views_[i].pictures.load() : 0; }
  void ResetPictures() {
    for (size_t i = 0; i < ids_.size(); ++i) views_[i].pictures = 0;
  }
  void CloseAll() {
    for (size_t i = 0; i < ids_.size(); ++i) views_[i].Close();
  }

 private:
  struct View {
    std::mutex mu;
    int port = 0;
    unsigned int ts = 0;
    std::atomic<long> pictures{0};
    static int OnPicture(int, char*, int, FRAME_INFO*, void* user) {
      ++static_cast<View*>(user)->pictures;
      return 0;
    }
    void Open(KDX_VIDEO_INFO video, View* self) {
      std::lock_guard<std::mutex> lock(mu);
      CloseLocked();
      port = PC_GetProt();
      if (port <= 0) return;
      PC_OpenStream(port, reinterpret_cast<char*>(&video), sizeof video, 0, 0);
      PC_SetDecCallBack(port, &View::OnPicture, self);
      PC_Play(port, nullptr);
    }
    void Feed(unsigned char* data, unsigned int len, int flag) {
      std::lock_guard<std::mutex> lock(mu);
      if (port > 0) PC_InputVideoData(port, reinterpret_cast<char*>(data), static_cast<int>(len), flag, ts++);
    }
    void Close() {
      std::lock_guard<std::mutex> lock(mu);
      CloseLocked();
    }
    void CloseLocked() {
      if (port <= 0) return;
      PC_Stop(port);
      PC_FreeProt(port);
      port = 0;
    }
  };
  int Index(const char* devId) const {
    for (size_t i = 0; devId && i < ids_.size(); ++i)
      if (ids_[i] == devId) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> ids_;
  std::unique_ptr<View[]> views_;
};

}  // namespace orvtest
