// The device configuration's tables, the device tree built from them and the DeviceList text:
// joins, defaults, rights, locations, WWW domains with their cache, field reading and escaping.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/VmsProto/VmsDevTables.h"
#include "sim/VmsSim.h"

namespace {

using Row = std::vector<std::pair<std::string, std::string>>;
using orvsim::VmsDomain;
using orvsim::VmsTable;

// A domain with one master "M1" (group "G1", media server 7) and the given extra tables.
VmsDomain Domain(std::vector<VmsTable> tables) {
  VmsDomain d;
  d.name = "North";
  // Tests change this data by position, so the order of tables and fields matters: tables[0] is
  // DevBaseInfo, [1] MasterBaseInfo, [2] DevGroupInfo and [3] VssSvrProfile, and row[4] of the
  // last is WWWDomainName. Put new tables and fields at the end, or correct the indexes in the
  // tests below.
  d.tables = {
      {"DevBaseInfo",
       {{{"DevId", "M1"}, {"DevName", "Gate recorder"}, {"DomainId", "D01"}, {"Vendor", "3"}, {"Type", "200"}, {"VssSvrId", "7"}},
        {{"DevId", "C1"}, {"DevName", "Gate"}, {"DomainId", "D01"}, {"Type", "1"}, {"VssSvrId", "7"}},
        {{"DevId", "C2"}, {"DevName", "Yard"}, {"DomainId", "D01"}, {"Type", "1"}, {"VssSvrId", "7"}}}},
      {"MasterBaseInfo",
       {{{"DevId", "M1"}, {"DevSerialNo", "SN1"}, {"DevGroupID", "G1"}, {"IpAddr", "16777343"}, {"CommPort", "8000"},
         {"LoginName", "admin"}, {"LoginPassword", "devpass"}, {"Status", "1"}}}},
      {"DevGroupInfo", {{{"DevGroupID", "G1"}, {"DevGroupName", "Entrances"}}}},
      {"VssSvrProfile",
       {{{"VssSvrId", "7"}, {"SvrIp", "33554559"}, {"SvrPort", "9000"}, {"VisiteOption", "2"},
         {"WWWDomainName", "localhost"}, {"DomainId", "V01"}, {"WWWSvrPort", "9443"}}}},
  };
  // Extra tables go behind the four fixed ones, so the indexes above stay valid.
  for (auto& t : tables) d.tables.push_back(t);
  return d;
}

// Writes the domains as XML, parses that text and takes each domain through Clear, ReadDomain and
// BuildDeviceList, joining the masters into one list. A test passes its own tables or cache only
// when it needs them to live on after the call.
MasterList Build(const std::vector<VmsDomain>& domains, CVmsDevTables* tables = nullptr, bool www = false,
                 VmsResolver resolve = nullptr, std::vector<DomainInfo_t>* cache = nullptr) {
  TiXmlDocument doc;
  std::string xml = orvsim::VmsSim::ConfigXml(domains);
  doc.Parse(xml.c_str());
  EXPECT_FALSE(doc.Error());
  // Stands in when the caller gives no tables. It ends with this call, so callers read the
  // returned masters after their tables are gone.
  CVmsDevTables own;
  if (!tables) tables = &own;
  std::vector<DomainInfo_t> ownCache;
  if (!cache) cache = &ownCache;
  // An address of 0 means that the name did not resolve.
  if (!resolve) resolve = [](const char*) { return 0u; };
  MasterList all;
  // The domains are siblings at the top level of the document, with no common root around them.
  for (const TiXmlElement* d = doc.FirstChildElement(); d; d = d->NextSiblingElement()) {
    // The same tables object serves all domains, so the rows of the one before must go first;
    // otherwise a table missing from this domain could still join with old rows.
    tables->Clear();
    tables->ReadDomain(d);
    MasterList m = tables->BuildDeviceList(d->Attribute("DomainName"), www, resolve, cache, [](const std::string&) {});
    all.insert(all.end(), m.begin(), m.end());
  }
  return all;
}

// C2 stands before C1, the reverse of their order in DevBaseInfo, so a list in base table order
// would fail the test.
const VmsTable kTwoCameras = {"DevRelation", {{{"MasterDevId", "M1"}, {"SlaveDevId", "C2"}}, {{"MasterDevId", "M1"}, {"SlaveDevId", "C1"}}}};

TEST(VmsTables, TwoCamerasInRelationOrderWithEveryValue) {
  // Only C2 gets rows of its own. Its PTZ and double stream values are 0 where the default is 1,
  // and its stream option, record status and audio output are 1, so a field that was not read
  // shows up.
  MasterList m = Build({Domain({kTwoCameras,
                                {"CameraSetting", {{{"DevId", "C2"}, {"VisitStreamOption", "1"}, {"RecordStatus", "1"}}}},
                                {"CameraRegisteredInfo",
                                 {{{"DevId", "C2"}, {"bDoubleStream", "0"}, {"bWithPTZ", "0"}, {"bWithAudioIn", "0"}, {"bWithAudioOut", "1"}}}}})});
  ASSERT_EQ(m.size(), 1u);
  const CMasterDevice& md = *m[0];
  EXPECT_STREQ(md.m_szDevName, "Gate recorder");
  EXPECT_STREQ(md.m_szDomainName, "North");
  EXPECT_STREQ(md.m_szGroupName, "Entrances");
  EXPECT_STREQ(md.m_szLoginPassword, "devpass");
  // 16777343 is 0x0100007F, the loopback address with its first byte lowest. The media server's
  // 33554559 is 0x0200007F, so a mix-up of the two would be seen.
  EXPECT_EQ(md.m_nIpAddr, 16777343);
  EXPECT_EQ(md.m_nVssSvrIp, 33554559u);
  EXPECT_EQ(md.m_nVssSvrPort, 9000);
  // The media server's DomainId is V01 while the devices have D01, which shows that this field
  // comes from the server's row.
  EXPECT_STREQ(md.m_szVssDomainId, "V01");
  ASSERT_EQ(md.m_cameras.size(), 2u);
  const CCameraDevice& c2 = *md.m_cameras[0];
  EXPECT_STREQ(c2.m_szDevId, "C2");
  // The back pointer must be the address of the master in the list itself, not of a copy.
  EXPECT_EQ(c2.m_pMaster, &md);
  EXPECT_EQ(c2.m_nVssSvrIp, 33554559u);
  EXPECT_EQ(c2.m_nVisiteOption, 2);
  EXPECT_EQ(c2.m_bWithAudioOut, 1);
  // The domain name is set on the master only; the camera's own field stays empty.
  EXPECT_STREQ(c2.m_szDomainName, "");

  // Starts as true, so the check below also proves that the function clears the flag.
  bool cut = true;
  std::string text = orv::MakeDeviceListText(m, 1048575, &cut);
  EXPECT_FALSE(cut);
  const std::string pad(20, ' ');
  // The expected text is compared byte for byte, including the single space before each Device tag
  // and the 20 spaces before the fields.
  std::string want = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<DeviceList>\n";
  // C2 has its own settings; C1 keeps the defaults (PTZ and double stream 1, the others 0).
  const char* rows[2][5] = {{"C2", "Yard", "0", "0", "1"}, {"C1", "Gate", "1", "1", "0"}};
  // r[4] serves for both RecStatus and VisitStreamOption, which are 1 and 1 for C2 and 0 and 0 for
  // C1. OnLine is 1 for both cameras, and the only Status in the data is the master's.
  for (auto& r : rows) {
    want += " <Device>\n<DevId>" + std::string(r[0]) + "</DevId>\n";
    want += pad + "<DevName>" + r[1] + "</DevName>\n";
    want += pad + "<DevGroupName>Entrances</DevGroupName>\n";
    want += pad + "<OnLine>1</OnLine>\n";
    want += pad + "<WithPTZ>" + r[2] + "</WithPTZ>\n";
    want += pad + "<DoubleStream>" + r[3] + "</DoubleStream>\n";
    want += pad + "<RecStatus>" + r[4] + "</RecStatus>\n";
    want += pad + "<VisitStreamOption>" + r[4] + "</VisitStreamOption>\n";
    want += pad + " </Device>\n";
  }
  want += "</DeviceList>\n";
  EXPECT_EQ(text, want);
}

TEST(VmsTables, RowsThatDoNotJoin) {
  // A master row without its base row gives no master; a relation to a device without a base
  // row still gives a camera, without id and name.
  VmsDomain d = Domain({{"DevRelation", {{{"MasterDevId", "M1"}, {"SlaveDevId", "C9"}}, {{"MasterDevId", "M9"}, {"SlaveDevId", "C1"}}}}});
  // M9 now has a master row and a relation to C1 but no base row, so neither it nor its camera may
  // appear and M1 stays the only master.
  d.tables[1].rows.push_back({{"DevId", "M9"}, {"Status", "1"}});
  MasterList m = Build({d});
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0]->m_cameras.size(), 1u);
  EXPECT_STREQ(m[0]->m_cameras[0]->m_szDevId, "");
  // 1 is the type a camera has when no base row sets it.
  EXPECT_EQ(m[0]->m_cameras[0]->m_nType, 1);

  // Masters without relations: the document without Device entries.
  bool cut;
  EXPECT_EQ(orv::MakeDeviceListText(Build({Domain({})}), 1048575, &cut),
            "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<DeviceList>\n</DeviceList>\n");
  // No master at all.
  EXPECT_TRUE(Build({VmsDomain{"Empty", {}}}).empty());
}

// M1 and M2 belong to group G1 and M3 to G2; the arrays in each case give the expected results in
// that order.
TEST(VmsTables, RightsByGroupOrByDevice) {
  VmsDomain d = Domain({});
  d.tables[0].rows.push_back({{"DevId", "M2"}, {"DevName", "Other"}});
  d.tables[0].rows.push_back({{"DevId", "M3"}, {"DevName", "Third"}});
  d.tables[1].rows.push_back({{"DevId", "M2"}, {"DevGroupID", "G1"}});
  d.tables[1].rows.push_back({{"DevId", "M3"}, {"DevGroupID", "G2"}});
  // The eighth character of Rights decides on talking: "00000001" grants it, "11111110" does not,
  // and a text of seven characters grants nothing. In "later row wins", M2 first gets talk and
  // priority 4 through its group, then its own row replaces both with no talk and 9, so rights are
  // overwritten and not added up.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool talk[3];
    int priority[3];
  } cases[] = {
      {"group", {{{"DevOrGrpId", "G1"}, {"IsDevGrpID", "1"}, {"Priority", "4"}, {"Rights", "00000001"}}}, {true, true, false}, {4, 4, 0}},
      {"device", {{{"DevOrGrpId", "M3"}, {"IsDevGrpID", "0"}, {"Priority", "2"}, {"Rights", "11111111"}}}, {false, false, true}, {0, 0, 2}},
      {"group id is not a device id", {{{"DevOrGrpId", "G1"}, {"IsDevGrpID", "0"}, {"Rights", "11111111"}}}, {false, false, false}, {0, 0, 0}},
      {"later row wins",
       {{{"DevOrGrpId", "G1"}, {"IsDevGrpID", "1"}, {"Priority", "4"}, {"Rights", "00000001"}},
        {{"DevOrGrpId", "M2"}, {"IsDevGrpID", "0"}, {"Priority", "9"}, {"Rights", "11111110"}}},
       {true, false, false}, {4, 9, 0}},
      {"rights too short", {{{"DevOrGrpId", "G1"}, {"IsDevGrpID", "1"}, {"Rights", "1111111"}}}, {false, false, false}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the rights rows of earlier cases do not pile up.
    VmsDomain dc = d;
    dc.tables.push_back({"DevRelatedUser", c.rows});
    MasterList m = Build({dc});
    // Rights do not filter the list: a master without them is still there, with priority 0.
    ASSERT_EQ(m.size(), 3u) << c.name;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((m[i]->m_nRights & CMasterDevice::kTalkRight) != 0, c.talk[i]) << c.name << " master " << i;
      EXPECT_EQ(m[i]->m_nPriority, c.priority[i]) << c.name << " master " << i;
    }
  }
}

TEST(VmsTables, LocationKeepsEveryField) {
  // Several field names are nearly alike, so each gets its own value and a swapped field cannot
  // pass.
  MasterList m = Build({Domain({{"LocationInfo",
                                 {{{"DevId", "M1"}, {"City", "Lyon"}, {"CarrierNumber", "CN-5"}, {"CarNumber", "AB-123"},
                                   {"LocType", "3"}, {"CarFactoryPlateModel", "Model X"}, {"CarColor", "red"}}}}})});
  ASSERT_EQ(m.size(), 1u);
  const TabDevLoc_s& l = m[0]->m_location;
  EXPECT_STREQ(l.City, "Lyon");
  EXPECT_STREQ(l.CarrierNumber, "CN-5");
  EXPECT_STREQ(l.CarNumber, "AB-123");
  EXPECT_EQ(l.LocType, 3);
  EXPECT_STREQ(l.CarFactoryPlateModel, "Model X");
  EXPECT_STREQ(l.CarColor, "red");
}

TEST(VmsTables, WwwDomainsAreResolvedOncePerNameAndPort) {
  VmsDomain d = Domain({kTwoCameras});
  // M2 uses the same media server as M1, so two masters ask for the same name and port.
  d.tables[0].rows.push_back({{"DevId", "M2"}, {"VssSvrId", "7"}});
  d.tables[1].rows.push_back({{"DevId", "M2"}});
  int lookups = 0;
  // Counts the calls and knows only "localhost". Its answer differs from the server's own
  // 0x0200007F, so the checks can tell which address was used.
  VmsResolver resolve = [&](const char* name) {
    ++lookups;
    return std::strcmp(name, "localhost") == 0 ? 0x0100007Fu : 0u;
  };
  std::vector<DomainInfo_t> cache;
  CVmsDevTables t;
  MasterList m = Build({d}, &t, true, resolve, &cache);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(lookups, 1);
  for (const auto& md : m) {
    EXPECT_EQ(md->m_nVssSvrIp, 0x0100007Fu);
    // Address and port change together: the port goes from SvrPort 9000 to WWWSvrPort 9443, for
    // the cameras as well.
    EXPECT_EQ(md->m_nVssSvrPort, 9443);
    for (const auto& c : md->m_cameras) {
      EXPECT_EQ(c->m_nVssSvrIp, 0x0100007Fu);
      EXPECT_EQ(c->m_nVssSvrPort, 9443);
    }
  }
  // The cache outlives one configuration.
  Build({d}, &t, true, resolve, &cache);
  EXPECT_EQ(lookups, 1);
  // A name that does not resolve keeps the server's own address.
  VmsDomain other = d;
  // row[4] is WWWDomainName; the new name has no cache entry and the resolver answers 0 for it.
  for (auto& row : other.tables[3].rows) row[4].second = "nowhere.invalid";
  m = Build({other}, &t, true, resolve, &cache);
  EXPECT_EQ(lookups, 2 + 1);  // tried again for the second master: nothing was cached
  EXPECT_EQ(m[0]->m_nVssSvrIp, 33554559u);
  EXPECT_EQ(m[0]->m_nVssSvrPort, 9000);
  // Without the user's WWW flag nothing is resolved.
  Build({d}, &t, false, resolve, &cache);
  EXPECT_EQ(lookups, 3);
}

TEST(VmsTables, FieldReading) {
  struct Num {
    const char* text;
    int32_t value;
  } nums[] = {{"42", 42}, {"  -12x", -12}, {"+7", 7}, {"abc", 0}, {"", 0}, {"4294967295", -1}, {"3232235777", static_cast<int32_t>(3232235777u)}};
  // Leading blanks and a sign are accepted and reading stops at the first other character. Large
  // values wrap to 32 bits instead of being clamped: 4294967295 becomes -1, and 3232235777 keeps
  // its bits 0xC0A80101, as addresses are stored in signed fields.
  for (const Num& n : nums) EXPECT_EQ(orv::VmsNumber(n.text), n.value) << n.text;
  EXPECT_EQ(orv::VmsNumber(nullptr), 0);

  char f[8];
  // Eight bytes hold seven characters and the terminating zero.
  orv::CopyVmsText(f, sizeof f, "abcdefghij");
  EXPECT_STREQ(f, "abcdefg");
  // Six letters and two bytes make eight, and only seven fit. Keeping the seventh would leave a
  // lone \xC3, so the copy stops after six.
  orv::CopyVmsText(f, sizeof f, "abcdef\xC3\xA9");  // the cut would fall inside the two-byte letter
  EXPECT_STREQ(f, "abcdef");
  orv::CopyVmsText(f, sizeof f, "abcde\xC3\xA9z");  // the letter fits whole
  EXPECT_STREQ(f, "abcde\xC3\xA9");
  // A null text must empty the field, which still holds the text of the copy before.
  orv::CopyVmsText(f, sizeof f, nullptr);
  EXPECT_STREQ(f, "");

  // Later fields of one name win; unknown and nameless fields are ignored; a row with no fields
  // is a row of empty values.
  TiXmlDocument doc;
  doc.Parse("<T name=\"CameraSetting\"><R><F name=\"DevId\" value=\"A\"/><F name=\"RecordStatus\" value=\"1\"/>"
            "<F name=\"RecordStatus\" value=\"3\"/><F name=\"Bogus\" value=\"9\"/><F value=\"8\"/></R><R/></T>");
  CVmsDevTables t;
  ASSERT_EQ(t.GetCameraSettingInfoByXml(doc.FirstChildElement()), 0);
  ASSERT_EQ(t.settings.size(), 2u);
  EXPECT_STREQ(t.settings[0].DevId, "A");
  EXPECT_EQ(t.settings[0].RecordStatus, 3);
  EXPECT_EQ(t.settings[0].VisitStreamOption, 0);
  EXPECT_STREQ(t.settings[1].DevId, "");
  EXPECT_EQ(t.GetCameraSettingInfoByXml(nullptr), -1);
  // A table read again replaces its rows.
  ASSERT_EQ(t.GetCameraSettingInfoByXml(doc.FirstChildElement()), 0);
  // Two rows and not four: the second read did not append.
  EXPECT_EQ(t.settings.size(), 2u);
}

TEST(VmsTables, DeviceListEscapesTextsAndKeepsToItsLimit) {
  VmsDomain d = Domain({kTwoCameras});
  // rows[1][1] is the DevName of C1, and rows[0][1] of table 2 is the group name shared by both
  // cameras.
  d.tables[0].rows[1][1].second = "Gate <A&B> \"north\"";
  d.tables[2].rows[0][1].second = "R&D's";
  MasterList m = Build({d});
  bool cut = true;
  std::string text = orv::MakeDeviceListText(m, 1048575, &cut);
  EXPECT_NE(text.find("<DevName>Gate &lt;A&amp;B&gt; &quot;north&quot;</DevName>"), std::string::npos);
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  ASSERT_FALSE(doc.Error());
  const TiXmlElement* dev = doc.RootElement()->FirstChildElement("Device");
  ASSERT_TRUE(dev);
  // C2 comes first in the relation, so the renamed C1 is the second Device. Parsing must give back
  // the exact text that was escaped.
  EXPECT_STREQ(dev->NextSiblingElement("Device")->FirstChildElement("DevName")->GetText(), "Gate <A&B> \"north\"");
  EXPECT_STREQ(dev->FirstChildElement("DevGroupName")->GetText(), "R&D's");

  // A limit that holds one entry: the second is left out and the text stays one document.
  std::string one = orv::MakeDeviceListText(m, text.size() - 1, &cut);
  EXPECT_TRUE(cut);
  TiXmlDocument small;
  small.Parse(one.c_str());
  ASSERT_FALSE(small.Error());
  int n = 0;
  for (const TiXmlElement* e = small.RootElement()->FirstChildElement("Device"); e; e = e->NextSiblingElement("Device")) ++n;
  EXPECT_EQ(n, 1);
  // The limit covers the whole text, with the closing DeviceList tag included.
  EXPECT_LE(one.size(), text.size() - 1);
}

}  // namespace
