// What a device command session reports upward, and to whom: the session calls these on its own
// thread, its owner implements them. The direct-path registry (CNetSDKFunc) fans each out to the
// application's callbacks; a test or fuzzer hands the session a sink that records.
#pragma once

#include "Funclib/Media/MediaFrame.h"

class IDevComSink {
 public:
  // A status event (SDK_STATUS_*) with its text, or with its record: an alarm report arrives as
  // one SDK_STATUS_ALARM_ITEM event per ALARM_ITEM (the owner sends serial-data items, code 24,
  // to the serial fan-out instead).
  virtual int OnPostDevStatusMsg(void* session, int status, char* text) = 0;
  // The device's reply to an application request: its code, its result flag and its body.
  virtual int OnPostAuxRspMsg(void* session, unsigned int code, unsigned int flag, const char* body) = 0;
  // Serial data from the device (an ALARM_ITEM).
  virtual int SDK_PostSerialMsg(void* session, void* item) = 0;
  // Recording playback: a frame (its type an SDK_DATA_* type; its flag the application's bIsKey),
  // and the playback's events.
  virtual int OnFReplayMediaData(void* session, const orv::MediaFrame& frame) = 0;
  virtual int OnFRePlayEventCallBack(void* session, long code, long flag, char* text) = 0;

 protected:
  ~IDevComSink() = default;
};
