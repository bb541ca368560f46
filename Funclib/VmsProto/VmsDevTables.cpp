/*
 * Reads the VMS device tables from XML into typed rows, joins them into master devices with their
 * cameras, and writes the cameras out as XML text. ReadDomain picks a reader by table name, and
 * ReadRows fills the rows through Field tables that map XML names to byte offsets. BuildDeviceList
 * joins the stored rows by device, group and server id, so the tables have to be read first; it
 * leaves them unchanged and adds only to the caller's name cache. MakeDeviceListText needs nothing
 * but the finished list.
 */
#include "Funclib/VmsProto/VmsDevTables.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Funclib/DevProto/xmlutil.h"

namespace orv {

// Always terminates the field unless size is 0, and treats a null value as empty text. Example for
// a UTF-8 cut: with size 4 and "ab" followed by the bytes E4 B8 AD, n drops from 5 to 3, byte 3
// (B8) continues a sequence so n becomes 2, byte 2 (E4) starts it, and "ab" is stored.
void CopyVmsText(char* field, size_t size, const char* value) {
  if (!size) return;
  size_t n = value ? std::strlen(value) : 0;
  if (n > size - 1) {
    n = size - 1;
    // Back to the first byte of a cut sequence, so the text stays whole characters.
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
  }
  if (n) std::memcpy(field, value, n);
  field[n] = '\0';
}

// Reads leading digits and stops at the first other character, so " -12x" gives -12, and null or
// text without digits gives 0.
int32_t VmsNumber(const char* text) {
  if (!text) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool neg = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // Unsigned arithmetic lets large values wrap instead of overflowing a signed type. "4294967295"
  // comes out as -1, and a cast back to uint32_t restores it, as BuildDeviceList does for SvrIp.
  uint32_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10u + static_cast<uint32_t>(*text - '0');
  if (neg) v = 0u - v;
  return static_cast<int32_t>(v);
}

}  // namespace orv

namespace {

// One field of a row record: a text of `width` bytes, or a 32-bit number when width is 0.
struct Field {
  const char* name;
  size_t offset;
  size_t width;
};

// The XML name is the member's own name, so renaming a member in its struct also changes which
// field of the XML is read.
#define TEXT(T, f) {#f, offsetof(T, f), sizeof(T::f)}
// Width 0 marks a number; ReadRows then writes exactly four bytes, so the member must be 32 bits
// wide.
#define NUM(T, f) {#f, offsetof(T, f), 0}

const Field kGroup[] = {TEXT(GroupInfo_t, DevGroupID), TEXT(GroupInfo_t, DevGroupName)};
const Field kBase[] = {TEXT(DevBaseInfo_t, DevId),  TEXT(DevBaseInfo_t, DevName), TEXT(DevBaseInfo_t, DomainId),
                       NUM(DevBaseInfo_t, Vendor),  NUM(DevBaseInfo_t, Version),  NUM(DevBaseInfo_t, Type),
                       NUM(DevBaseInfo_t, VssSvrId)};
const Field kMaster[] = {TEXT(TabMasterBaseInfo_s, DevId),     TEXT(TabMasterBaseInfo_s, DevSerialNo),
                         TEXT(TabMasterBaseInfo_s, DevGroupID), NUM(TabMasterBaseInfo_s, IpAddr),
                         NUM(TabMasterBaseInfo_s, CommPort),    TEXT(TabMasterBaseInfo_s, LoginName),
                         TEXT(TabMasterBaseInfo_s, LoginPassword), NUM(TabMasterBaseInfo_s, Status)};
const Field kRelation[] = {TEXT(DevRelationInfo_t, MasterDevId), TEXT(DevRelationInfo_t, SlaveDevId),
                           NUM(DevRelationInfo_t, SlaveType), NUM(DevRelationInfo_t, IONumber)};
const Field kRelated[] = {TEXT(RelatedInfo_t, DevOrGrpId), NUM(RelatedInfo_t, IsDevGrpID), NUM(RelatedInfo_t, Priority),
                          TEXT(RelatedInfo_t, Rights), TEXT(RelatedInfo_t, DevDomainId)};
const Field kSetting[] = {TEXT(CameraSettingInfo_t, DevId), NUM(CameraSettingInfo_t, VisitStreamOption),
                          NUM(CameraSettingInfo_t, RecordStatus)};
const Field kReg[] = {TEXT(CameraRegInfo_t, DevId), NUM(CameraRegInfo_t, bDoubleStream), NUM(CameraRegInfo_t, bWithPTZ),
                      NUM(CameraRegInfo_t, bWithAudioIn), NUM(CameraRegInfo_t, bWithAudioOut)};
const Field kServer[] = {NUM(VssSvrInfo_t, VssSvrId),        NUM(VssSvrInfo_t, SvrIp),
                         NUM(VssSvrInfo_t, SvrPort),         NUM(VssSvrInfo_t, VisiteOption),
                         TEXT(VssSvrInfo_t, WWWDomainName),  TEXT(VssSvrInfo_t, DomainId),
                         NUM(VssSvrInfo_t, WWWSvrPort)};
const Field kLocation[] = {
    TEXT(TabDevLoc_s, DevId),         TEXT(TabDevLoc_s, LandMark),        TEXT(TabDevLoc_s, Street),
    TEXT(TabDevLoc_s, Number),        TEXT(TabDevLoc_s, District),        TEXT(TabDevLoc_s, City),
    TEXT(TabDevLoc_s, Province),      TEXT(TabDevLoc_s, Country),         TEXT(TabDevLoc_s, Longitude),
    TEXT(TabDevLoc_s, Latitude),      TEXT(TabDevLoc_s, PhoneNum3G),      NUM(TabDevLoc_s, LocType),
    TEXT(TabDevLoc_s, CarrierName),   TEXT(TabDevLoc_s, CarrierGender),   TEXT(TabDevLoc_s, CarrierJobTitle),
    TEXT(TabDevLoc_s, CarrierNumber), TEXT(TabDevLoc_s, CarrierPhone),    TEXT(TabDevLoc_s, CarNumber),
    NUM(TabDevLoc_s, CarType),        TEXT(TabDevLoc_s, CarFactoryPlateModel), TEXT(TabDevLoc_s, CarColor)};

#undef TEXT
#undef NUM

// Every child element of the table is a row and every child of a row a field, with its data in the
// name and value attributes. A null table returns -1 and leaves *out as it was. Otherwise the old
// rows are replaced, so reading a table twice does not double them, and an empty table gives an
// empty vector.
template <class Row, size_t N>
int ReadRows(const TiXmlElement* table, const Field (&fields)[N], std::vector<Row>* out) {
  if (!table) return -1;
  out->clear();
  for (const TiXmlElement* row = table->FirstChildElement(); row; row = row->NextSiblingElement()) {
    Row r;
    // Fields the XML leaves out end up as empty text or 0. This needs row types that are plain
    // data.
    std::memset(&r, 0, sizeof r);
    char* base = reinterpret_cast<char*>(&r);
    for (const TiXmlElement* f = row->FirstChildElement(); f; f = f->NextSiblingElement()) {
      const char* name = f->Attribute("name");
      if (!name) continue;
      const char* value = f->Attribute("value");
      // A name that is not in the list is ignored, and when a field appears twice the later value
      // stays.
      for (const Field& d : fields) {
        if (std::strcmp(d.name, name) != 0) continue;
        if (d.width) {
          orv::CopyVmsText(base + d.offset, d.width, value);
        } else {
          int32_t v = orv::VmsNumber(value);
          // The target is known only as a byte offset; memcpy writes there without asking for
          // alignment.
          std::memcpy(base + d.offset, &v, sizeof v);
        }
        break;
      }
    }
    out->push_back(r);
  }
  return 0;
}

}  // namespace

int CVmsDevTables::GetDevGroupInfoByXml(const TiXmlElement* t) { return ReadRows(t, kGroup, &groups); }
int CVmsDevTables::GetDevBaseInfoByXml(const TiXmlElement* t) { return ReadRows(t, kBase, &bases); }
int CVmsDevTables::GetMasterBaseInfoByXml(const TiXmlElement* t) { return ReadRows(t, kMaster, &masters); }
int CVmsDevTables::GetDevRelationInfoByXml(const TiXmlElement* t) { return ReadRows(t, kRelation, &relations); }
int CVmsDevTables::GetDevRelationUserInfoByXml(const TiXmlElement* t) { return ReadRows(t, kRelated, &related); }
int CVmsDevTables::GetCameraSettingInfoByXml(const TiXmlElement* t) { return ReadRows(t, kSetting, &settings); }
int CVmsDevTables::GetCameraRegInfoByXml(const TiXmlElement* t) { return ReadRows(t, kReg, &registered); }
int CVmsDevTables::GetVssSrvInfoByXml(const TiXmlElement* t) { return ReadRows(t, kServer, &servers); }
int CVmsDevTables::GetDevLocationInfoByXml(const TiXmlElement* t) { return ReadRows(t, kLocation, &locations); }

// Assigning a fresh object empties every table at once, including ones added to the class later.
void CVmsDevTables::Clear() { *this = CVmsDevTables(); }

// A null domain reads nothing. Tables the domain lacks keep the rows of an earlier call, so
// Clear() is needed between unrelated domains.
void CVmsDevTables::ReadDomain(const TiXmlElement* domain) {
  using Reader = int (CVmsDevTables::*)(const TiXmlElement*);
  // Maps the table's name attribute to its reader; a new table needs an entry here besides its
  // Field list.
  static const struct {
    const char* name;
    Reader read;
  } kReaders[] = {
      {"DevGroupInfo", &CVmsDevTables::GetDevGroupInfoByXml},
      {"DevBaseInfo", &CVmsDevTables::GetDevBaseInfoByXml},
      {"MasterBaseInfo", &CVmsDevTables::GetMasterBaseInfoByXml},
      {"DevRelation", &CVmsDevTables::GetDevRelationInfoByXml},
      {"DevRelatedUser", &CVmsDevTables::GetDevRelationUserInfoByXml},
      {"CameraSetting", &CVmsDevTables::GetCameraSettingInfoByXml},
      {"CameraRegisteredInfo", &CVmsDevTables::GetCameraRegInfoByXml},
      {"VssSvrProfile", &CVmsDevTables::GetVssSrvInfoByXml},
      {"LocationInfo", &CVmsDevTables::GetDevLocationInfoByXml},
  };
  for (const TiXmlElement* t = domain ? domain->FirstChildElement() : nullptr; t; t = t->NextSiblingElement()) {
    const char* name = t->Attribute("name");
    if (!name) continue;
    for (const auto& r : kReaders)
      if (std::strcmp(r.name, name) == 0) (this->*r.read)(t);
    // "CliAlmAct", "BookmarkTab" and unknown names: not read.
  }
}

// Works in passes whose order matters: masters from their own and base rows, then group, location,
// server and cameras, then user rights, and last the resolved server names. Cameras copy the
// server data from their master, so the server rows are joined before the relations.
MasterList CVmsDevTables::BuildDeviceList(const char* domainName, bool wwwNames, const VmsResolver& resolve,
                                          std::vector<DomainInfo_t>* cache,
                                          const std::function<void(const std::string&)>& log) const {
  MasterList list;
  for (const TabMasterBaseInfo_s& m : masters) {
    const DevBaseInfo_t* base = nullptr;
    for (const DevBaseInfo_t& b : bases)
      if (!std::strcmp(b.DevId, m.DevId)) {
        base = &b;
        break;
      }
    // A master without a base row is left out of the list. Where several base rows share the id,
    // the first one counts.
    if (!base) continue;
    auto md = std::make_shared<CMasterDevice>();
    orv::CopyVmsText(md->m_szDevId, sizeof md->m_szDevId, base->DevId);
    orv::CopyVmsText(md->m_szDevName, sizeof md->m_szDevName, base->DevName);
    md->m_nVendor = base->Vendor;
    md->m_nType = base->Type;
    orv::CopyVmsText(md->m_szDomainId, sizeof md->m_szDomainId, base->DomainId);
    md->m_nVssSvrId = base->VssSvrId;
    orv::CopyVmsText(md->m_szDomainName, sizeof md->m_szDomainName, domainName);
    orv::CopyVmsText(md->m_szMasterId, sizeof md->m_szMasterId, m.DevId);
    orv::CopyVmsText(md->m_szSerialNo, sizeof md->m_szSerialNo, m.DevSerialNo);
    orv::CopyVmsText(md->m_szGroupId, sizeof md->m_szGroupId, m.DevGroupID);
    md->m_nIpAddr = m.IpAddr;
    md->m_nCommPort = m.CommPort;
    orv::CopyVmsText(md->m_szLoginName, sizeof md->m_szLoginName, m.LoginName);
    orv::CopyVmsText(md->m_szLoginPassword, sizeof md->m_szLoginPassword, m.LoginPassword);
    md->m_nStatus = m.Status;
    list.push_back(md);
  }

  // The joins below do not stop at the first hit, so with duplicate ids the last matching row
  // wins. Without a match the members keep their initial values.
  for (const auto& md : list) {
    for (const GroupInfo_t& g : groups)
      if (!std::strcmp(g.DevGroupID, md->m_szGroupId))
        orv::CopyVmsText(md->m_szGroupName, sizeof md->m_szGroupName, g.DevGroupName);
    for (const TabDevLoc_s& l : locations)
      if (!std::strcmp(l.DevId, md->m_szDevId)) md->m_location = l;
    for (const VssSvrInfo_t& s : servers)
      if (s.VssSvrId == md->m_nVssSvrId) {
        // The number reader stores addresses as signed values; the cast gives the upper half of
        // the range back its meaning.
        md->m_nVssSvrIp = static_cast<uint32_t>(s.SvrIp);
        md->m_nVssSvrPort = s.SvrPort;
        md->m_nVisiteOption = s.VisiteOption;
        md->m_nWWWSvrPort = s.WWWSvrPort;
        orv::CopyVmsText(md->m_szVssDomainId, sizeof md->m_szVssDomainId, s.DomainId);
        orv::CopyVmsText(md->m_szWWWDomainName, sizeof md->m_szWWWDomainName, s.WWWDomainName);
      }
    for (const DevRelationInfo_t& rel : relations) {
      // One camera is made per relation row, even when no base row describes the slave; its id and
      // name then stay as constructed.
      if (std::strcmp(rel.MasterDevId, md->m_szDevId) != 0) continue;
      auto cam = std::make_unique<CCameraDevice>();
      // A plain pointer without ownership: a camera must not be used once its master is gone.
      cam->m_pMaster = md.get();
      for (const DevBaseInfo_t& b : bases)
        if (!std::strcmp(b.DevId, rel.SlaveDevId)) {
          orv::CopyVmsText(cam->m_szDevId, sizeof cam->m_szDevId, b.DevId);
          orv::CopyVmsText(cam->m_szDevName, sizeof cam->m_szDevName, b.DevName);
          orv::CopyVmsText(cam->m_szDomainId, sizeof cam->m_szDomainId, b.DomainId);
          cam->m_nVendor = b.Vendor;
          cam->m_nType = b.Type;
          cam->m_nVssSvrId = b.VssSvrId;
          // Server data comes from the master, not from a lookup by the camera's own VssSvrId.
          cam->m_nVssSvrIp = md->m_nVssSvrIp;
          cam->m_nVssSvrPort = md->m_nVssSvrPort;
          cam->m_nVisiteOption = md->m_nVisiteOption;
          cam->m_nWWWSvrPort = md->m_nWWWSvrPort;
          std::memcpy(cam->m_szVssDomainId, md->m_szVssDomainId, sizeof cam->m_szVssDomainId);
          std::memcpy(cam->m_szWWWDomainName, md->m_szWWWDomainName, sizeof cam->m_szWWWDomainName);
        }
      for (const CameraSettingInfo_t& s : settings)
        if (!std::strcmp(s.DevId, rel.SlaveDevId)) {
          cam->m_nStreamOption = s.VisitStreamOption;
          cam->m_nRecordStatus = s.RecordStatus;
        }
      for (const CameraRegInfo_t& r : registered)
        if (!std::strcmp(r.DevId, rel.SlaveDevId)) {
          cam->m_bDoubleStream = r.bDoubleStream;
          cam->m_bWithPTZ = r.bWithPTZ;
          cam->m_bWithAudioIn = r.bWithAudioIn;
          cam->m_bWithAudioOut = r.bWithAudioOut;
        }
      md->m_cameras.push_back(std::move(cam));
    }
  }

  // A row names either a group or one device. A group row reaches every master in that group, and
  // rows apply in their order, so a later device row can override an earlier group row and the
  // reverse.
  for (const RelatedInfo_t& r : related)
    for (const auto& md : list) {
      const char* key = r.IsDevGrpID ? md->m_szGroupId : md->m_szDevId;
      if (std::strcmp(r.DevOrGrpId, key) != 0) continue;
      md->m_nPriority = r.Priority;
      // The eighth character of Rights grants talk: "00000001" sets it, while "0000000" has only
      // seven characters and clears it. The length test comes first so that leftovers behind a
      // short text are not read as a right.
      bool talk = std::strlen(r.Rights) > 7 && r.Rights[7] == '1';
      // Only the talk bit changes; other bits in m_nRights stay.
      md->m_nRights = talk ? (md->m_nRights | CMasterDevice::kTalkRight) : (md->m_nRights & ~CMasterDevice::kTalkRight);
    }

  // cache, resolve and log are used only in this branch, so without wwwNames they are not touched.
  if (wwwNames) {
    char line[256];
    for (const auto& md : list) {
      // A cache entry counts only when both name and port match, so the same name with another
      // port is resolved again.
      const DomainInfo_t* hit = nullptr;
      for (const DomainInfo_t& d : *cache)
        if (!std::strcmp(d.name, md->m_szWWWDomainName) && d.port == md->m_nWWWSvrPort) hit = &d;
      uint32_t ip = 0;
      if (hit) {
        ip = hit->ip;
        std::snprintf(line, sizeof line, "CVMSInf::BuildDeviceList(): domain %s:%d from the cache.", md->m_szWWWDomainName,
                      md->m_nWWWSvrPort);
        log(line);
      } else {
        std::snprintf(line, sizeof line, "CVMSInf::BuildDeviceList(): resolving domain %s.", md->m_szWWWDomainName);
        log(line);
        ip = resolve(md->m_szWWWDomainName);
        // A failure is not cached, so the next master with this name tries again. This master and
        // its cameras keep the address and port from the server table.
        if (!ip) {
          std::snprintf(line, sizeof line, "CVMSInf::BuildDeviceList(): domain %s does not resolve, keeping the server address.",
                        md->m_szWWWDomainName);
          log(line);
          continue;
        }
        DomainInfo_t d{};
        d.ip = ip;
        d.port = md->m_nWWWSvrPort;
        orv::CopyVmsText(d.name, sizeof d.name, md->m_szWWWDomainName);
        // Later masters in this loop find the entry, and so do later calls given the same cache.
        // Growing the vector leaves no stale pointer behind, since hit is null here.
        cache->push_back(d);
        // Printed in memory order, which is the usual dotted form for an address in network byte
        // order.
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
        std::snprintf(line, sizeof line, "CVMSInf::BuildDeviceList(): domain %s is %u.%u.%u.%u.", md->m_szWWWDomainName, b[0],
                      b[1], b[2], b[3]);
        log(line);
      }
      md->m_nVssSvrIp = ip;
      md->m_nVssSvrPort = md->m_nWWWSvrPort;
      // The cameras hold their own copies of the server address from the earlier pass, so changing
      // the master alone would not reach them.
      for (auto& cam : md->m_cameras) {
        cam->m_nVssSvrIp = ip;
        cam->m_nVssSvrPort = md->m_nWWWSvrPort;
      }
    }
  }
  return list;
}

namespace orv {


// Writes one Device element per camera, so a master without cameras does not appear. Name and
// status of the group come from the master, the rest from the camera. *cut tells whether at least
// one camera was left out for lack of room.
std::string MakeDeviceListText(const MasterList& masters, size_t limit, bool* cut) {
  static const char kHead[] = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<DeviceList>\n";
  static const char kTail[] = "</DeviceList>\n";
  const std::string pad(20, ' ');
  // Head and tail are written whatever the limit, so a limit smaller than both together is
  // exceeded.
  std::string text = kHead;
  *cut = false;
  for (const auto& md : masters)
    for (const auto& cam : md->m_cameras) {
      // Each entry is built completely before its size is tested, so the text never ends in half
      // an element.
      std::string e = " <Device>\n";
      e += "<DevId>" + XmlEscape(cam->m_szDevId) + "</DevId>\n";
      e += pad + "<DevName>" + XmlEscape(cam->m_szDevName) + "</DevName>\n";
      e += pad + "<DevGroupName>" + XmlEscape(md->m_szGroupName) + "</DevGroupName>\n";
      e += pad + "<OnLine>" + std::to_string(md->m_nStatus) + "</OnLine>\n";
      e += pad + "<WithPTZ>" + std::to_string(cam->m_bWithPTZ) + "</WithPTZ>\n";
      e += pad + "<DoubleStream>" + std::to_string(cam->m_bDoubleStream) + "</DoubleStream>\n";
      e += pad + "<RecStatus>" + std::to_string(cam->m_nRecordStatus) + "</RecStatus>\n";
      e += pad + "<VisitStreamOption>" + std::to_string(cam->m_nStreamOption) + "</VisitStreamOption>\n";
      e += pad + " </Device>\n";
      // Keeps room for the 14 characters of the tail; sizeof also counts the terminating zero,
      // hence the - 1. With limit 1000, 700 bytes written and an entry of 290, the sum is 1004 and
      // the entry is left out.
      if (text.size() + e.size() + sizeof kTail - 1 > limit) {
        *cut = true;
        // Goes on instead of stopping, because a later, shorter entry may still fit. A cut list
        // can therefore have gaps in the middle.
        continue;
      }
      text += e;
    }
  text += kTail;
  return text;
}

}  // namespace orv
