// Shared pieces of the cloud tests: a message recorder behind the message callback.
#pragma once

#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/FcClients.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "sim/CloudSim.h"

struct RecordedMsg {
  unsigned code;
  std::string data;       // the bytes given (len of them; a text without its NUL)
  unsigned len;
  bool hadData;
  int32_t err;            // 0x2002: the code behind the pointer
  std::thread::id thread;
};

inline std::mutex& MsgMutex() {
  static std::mutex m;
  return m;
}
inline std::vector<RecordedMsg>& Msgs() {
  static std::vector<RecordedMsg> v;
  return v;
}

inline int RecordMsg(unsigned int code, char* data, unsigned int len) {
  RecordedMsg m{code, std::string(), len, data != nullptr, 0, std::this_thread::get_id()};
  if (code == 0x2002 && data) std::memcpy(&m.err, data, sizeof m.err);
  else if (data) m.data.assign(data, len);
  std::lock_guard<std::mutex> lock(MsgMutex());
  Msgs().push_back(m);
  return 0;
}

inline std::vector<RecordedMsg> TakeMsgs() {
  std::lock_guard<std::mutex> lock(MsgMutex());
  std::vector<RecordedMsg> v;
  v.swap(Msgs());
  return v;
}

// The DevId of each Device entry of a device-list text, in order.
inline std::vector<std::string> DeviceIds(const std::string& xml) {
  TiXmlDocument doc;
  doc.Parse(xml.c_str());
  std::vector<std::string> ids;
  const TiXmlElement* root = doc.RootElement();
  for (const TiXmlElement* d = root ? root->FirstChildElement("Device") : nullptr; d; d = d->NextSiblingElement("Device")) {
    const TiXmlElement* id = d->FirstChildElement("DevId");
    ids.push_back(id && id->GetText() ? id->GetText() : "");
  }
  return ids;
}

// The FC_ layer's message sink as a test that makes a cloud client of its own stands it in: what
// the client reports reaches the message callback of the moment.
struct AppCallbackSink : IDevMsgSink {
  void OnDevMessage(unsigned int code, char* data, unsigned int len) override {
    MsgRspCallBack_t cb = g_fMsgRspCallBack;
    if (cb) cb(code, data, len);
  }
};
inline AppCallbackSink* AppCallback() {
  static AppCallbackSink sink;
  return &sink;
}

// The FC_ layer's cloud client (null when none exists), held like an FC_ call while the
// expression that uses it runs.
struct FcCloud {
  orv::FcCall call;
  CCSInf* get() const { return call.Cloud(); }
  CCSInf* operator->() const { return call.Cloud(); }
};

// The account most cloud suites sign in with: alice / secret, holding camera CAM0001 (admin /
// campass, at ip:port, on the given kit server when one is named) and the two-channel recorder
// NVR0001. Both devices are added; the account is handed back for more before it is added.
inline orvsim::CloudAccount AliceWithCameraAndRecorder(orvsim::CloudSim& cloud, const std::string& ip, int port,
                                                       const std::string& p2pServer = std::string()) {
  orvsim::CloudDevice cam;
  cam.id = "CAM0001";
  cam.user = "admin";
  cam.password = "campass";
  cam.wanIp = ip;
  cam.wanPtzPort = cam.wanVideoPort = port;
  cam.p2pServer = p2pServer;
  cloud.AddDevice(cam);
  orvsim::CloudDevice nvr;
  nvr.id = "NVR0001";
  nvr.type = 200;
  nvr.channelCount = 2;
  nvr.channelState = "11";
  nvr.password = "nvrpass";
  cloud.AddDevice(nvr);
  orvsim::CloudAccount alice;
  alice.user = "alice";
  alice.password = "secret";
  alice.devices = {"CAM0001", "NVR0001"};
  return alice;
}
