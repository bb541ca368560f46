// What the VMS client and the media-server client report upward (their frames go to the media
// sink of Funclib/MediaOutput.h). Their owner (the FC_ layer) implements this and hands it to
// each client, and hands the two clients each other; a test or fuzzer hands them sinks that record.
// The two clients meet only through the two interfaces at the end, never each other's header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Funclib/FuncDefine.h"
#include "Funclib/VmsProto/VmsDevice.h"

// Messages for the application, with the message callback's codes; data is valid only during
// the call.
class IVmsMsgSink {
 public:
  virtual void OnVmsMsg(unsigned int code, char* data, unsigned int length) = 0;

 protected:
  ~IVmsMsgSink() = default;
};

// What the media-server client asks of the VMS client: the login its requests carry and the
// cameras of the current tree. Implemented by the VMS client.
class IVmsDirectory {
 public:
  // The camera with this device id, or none; held, it keeps its master alive.
  virtual std::shared_ptr<CCameraDevice> GetCameraDevice(const char* devId) = 0;
  // The fixed part of the user record of the last successful login.
  virtual std::array<uint8_t, 612> UserRecord() const = 0;
  // The user name of the login.
  virtual std::string UserName() const = 0;

 protected:
  ~IVmsDirectory() = default;
};

// What the VMS client hands the media-server client: the masters of each new tree, whose media
// servers it then uses. Implemented by the media-server client.
class IVmsServerListSink {
 public:
  virtual int GetVssSvrList(const MasterList& masters) = 0;

 protected:
  ~IVmsServerListSink() = default;
};
