// The VMS device configuration: the tables of one domain element read into rows, the device tree
// built from them, and the DeviceList text the application gets. Pure but for the name lookups of
// WWW domains, which go through a resolver the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Funclib/VmsProto/VmsDevice.h"

class TiXmlElement;

struct GroupInfo_t {
  char DevGroupID[32];
  char DevGroupName[64];
};
struct DevBaseInfo_t {
  char DevId[32];
  char DevName[64];
  char DomainId[8];
  int32_t Vendor, Version, Type, VssSvrId;
};
struct TabMasterBaseInfo_s {
  char DevId[32];
  char DevSerialNo[32];
  char DevGroupID[32];
  int32_t IpAddr, CommPort;
  char LoginName[16];
  char LoginPassword[16];
  int32_t Status;
};
struct DevRelationInfo_t {
  char MasterDevId[32];
  char SlaveDevId[32];
  int32_t SlaveType, IONumber;
};
struct RelatedInfo_t {
  char DevOrGrpId[32];
  int32_t IsDevGrpID, Priority;
  char Rights[64];
  char DevDomainId[8];
};
struct CameraSettingInfo_t {
  char DevId[32];
  int32_t VisitStreamOption, RecordStatus;
};
struct CameraRegInfo_t {
  char DevId[32];
  int32_t bDoubleStream, bWithPTZ, bWithAudioIn, bWithAudioOut;
};
struct VssSvrInfo_t {
  int32_t VssSvrId, SvrIp, SvrPort, VisiteOption;
  char WWWDomainName[64];
  char DomainId[8];
  int32_t WWWSvrPort;
};
// A resolved WWW domain of a media server.
struct DomainInfo_t {
  uint32_t ip;  // network byte order
  int32_t port;
  char name[64];
};

// Resolves a host name to its first IPv4 address (network byte order), 0 when it does not.
using VmsResolver = std::function<uint32_t(const char* name)>;

class CVmsDevTables {
 public:
  // Each reader empties its list and reads every row of the table element; -1 without one.
  int GetDevGroupInfoByXml(const TiXmlElement* table);
  int GetDevBaseInfoByXml(const TiXmlElement* table);
  int GetMasterBaseInfoByXml(const TiXmlElement* table);
  int GetDevRelationInfoByXml(const TiXmlElement* table);
  int GetDevRelationUserInfoByXml(const TiXmlElement* table);
  int GetCameraSettingInfoByXml(const TiXmlElement* table);
  int GetCameraRegInfoByXml(const TiXmlElement* table);
  int GetVssSrvInfoByXml(const TiXmlElement* table);
  int GetDevLocationInfoByXml(const TiXmlElement* table);

  // Gives each table child of a domain element (one with a "name") to the reader of its name;
  // others are skipped.
  void ReadDomain(const TiXmlElement* domain);
  void Clear();

  // The masters of the tables read, with their cameras. wwwNames: reach media servers through
  // their WWW domain names (resolved once per name and port, remembered in *cache); log gets one
  // line per step of a resolution.
  MasterList BuildDeviceList(const char* domainName, bool wwwNames, const VmsResolver& resolve,
                             std::vector<DomainInfo_t>* cache, const std::function<void(const std::string&)>& log) const;

  std::vector<GroupInfo_t> groups;
  std::vector<DevBaseInfo_t> bases;
  std::vector<TabMasterBaseInfo_s> masters;
  std::vector<DevRelationInfo_t> relations;
  std::vector<RelatedInfo_t> related;
  std::vector<CameraSettingInfo_t> settings;
  std::vector<CameraRegInfo_t> registered;
  std::vector<VssSvrInfo_t> servers;
  std::vector<TabDevLoc_s> locations;
};

namespace orv {

// Copies a value into a text field of `size` bytes: cut to size - 1 bytes (not inside a UTF-8
// sequence) and terminated.
void CopyVmsText(char* field, size_t size, const char* value);
// A numeric field's text: decimal, leading blanks and a sign allowed, reading stops at the first
// other character, no digits give 0; a value beyond 32 bits keeps its low 32 bits, so addresses
// written as unsigned numbers keep their bytes.
int32_t VmsNumber(const char* text);

// The DeviceList text of every camera of the masters, in order, texts escaped for XML. At most
// limit bytes: entries that do not fit are left out (*cut set).
std::string MakeDeviceListText(const MasterList& masters, size_t limit, bool* cut);

}  // namespace orv
