// The VMS device tree: masters (the devices that own cameras) and their cameras, as built from
// the device configuration's tables. Texts are NUL-terminated within their fields.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CMasterDevice;

// One row of "LocationInfo", kept by its master.
struct TabDevLoc_s {
  char DevId[32], LandMark[32], Street[32], Number[32], District[32], City[32], Province[32], Country[32],
      Longitude[32], Latitude[32], PhoneNum3G[32];
  int32_t LocType;
  char CarrierName[64];
  char CarrierGender[32], CarrierJobTitle[32], CarrierNumber[32], CarrierPhone[32], CarNumber[32];
  int32_t CarType;
  char CarFactoryPlateModel[64];
  char CarColor[32];
};

class CDeviceBaseInfo {
 public:
  virtual ~CDeviceBaseInfo() = default;

  char m_szDevId[32] = {0};
  char m_szDevName[64] = {0};
  int32_t m_nVendor = 0;
  int32_t m_nType = 0;
  char m_szDomainId[6] = {0};
  char m_szDomainName[64] = {0};    // a master's domain element; empty for a camera
  char m_szVssDomainId[6] = {0};    // the media server's domain id
  int32_t m_nVssSvrId = 0;
  uint32_t m_nVssSvrIp = 0;         // network byte order
  int32_t m_nVssSvrPort = 0;        // low 16 bits: the port
  int32_t m_nVisiteOption = 0;
  char m_szWWWDomainName[64] = {0};
  int32_t m_nWWWSvrPort = 0;
  CMasterDevice* m_pMaster = nullptr;  // a camera's owner; none for a master
};

class CCameraDevice : public CDeviceBaseInfo {
 public:
  CCameraDevice() { m_nType = 1; }
  int32_t m_bDoubleStream = 1;
  int32_t m_bWithPTZ = 1;
  int32_t m_bWithAudioIn = 1;
  int32_t m_bWithAudioOut = 1;
  int32_t m_nRecordStatus = 0;
  int32_t m_nStreamOption = 0;
};

class CMasterDevice : public CDeviceBaseInfo {
 public:
  enum { kTalkRight = 1 << 2 };

  TabDevLoc_s m_location{};
  char m_szMasterId[32] = {0};
  char m_szSerialNo[32] = {0};
  char m_szGroupId[32] = {0};
  int32_t m_nIpAddr = 0;
  int32_t m_nCommPort = 0;
  char m_szLoginName[16] = {0};
  char m_szLoginPassword[16] = {0};  // the device's own; never logged
  int32_t m_nStatus = 0;             // reported as its cameras' online state
  char m_szGroupName[64] = {0};
  int32_t m_nRights = 0;             // bit 2: the user may talk to its cameras
  int32_t m_nPriority = 0;
  std::vector<std::unique_ptr<CCameraDevice>> m_cameras;  // owned
};

// Masters are shared: a list replaced by a newer configuration frees them only once no one
// (the media-server client, a camera handed out by a lookup) holds them any more.
using MasterList = std::vector<std::shared_ptr<CMasterDevice>>;
