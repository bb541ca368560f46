/*
 * Answers LAN search datagrams for a list of simulated cameras and applies settings sent to them.
 * The server base hands each datagram to OnDatagram, which parses it with TinyXML, records it and,
 * under mutex_, either builds reply texts from the current cameras or edits the cameras with the
 * serial number named. Sending happens after the lock is released, from copies of the texts and
 * faults. The test side reads and changes the same state through the public methods, and its waits
 * sleep on changed_, which OnDatagram signals once per datagram.
 */
#include "sim/LanCameraSim.h"
#include "sim/SimXml.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

namespace orvsim {
namespace {

const char kType[] = "SYSTEM_SEARCHIPC_MESSAGE";

std::string Attr(const char* name, const std::string& v) { return std::string(" ") + name + "=\"" + XmlEscape(v) + "\""; }
std::string Attr(const char* name, int v) { return Attr(name, std::to_string(v)); }

// Accepts a null element, so the lookups in OnDatagram can be chained without a check at each
// step; null comes back for a missing element and a missing attribute alike.
const char* A(TiXmlElement* e, const char* name) {
  const char* v = e ? e->Attribute(name) : nullptr;
  return v;
}

// An absent attribute leaves the target as it was, so a message can change some settings and keep
// the rest; an attribute that is present but empty does overwrite.
void Set(TiXmlElement* e, const char* name, std::string* dst) {
  if (const char* v = A(e, name)) *dst = v;
}
void Set(TiXmlElement* e, const char* name, int* dst) {
  if (const char* v = A(e, name)) *dst = std::atoi(v);
}

}  // namespace

LanCameraSim::LanCameraSim() : SimServer(Threading::kSerial) {}
// Stops the server while the lock and lists that OnDatagram uses still exist.
LanCameraSim::~LanCameraSim() { Stop(); }

bool LanCameraSim::Start(const std::string& addr, uint16_t port) { return StartDatagram(addr, port); }
void LanCameraSim::Stop() { StopServer(); }

void LanCameraSim::AddCamera(const Camera& c) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameras_.push_back(c);
}

// Runs fn on the first camera with this serial while mutex_ is held. The mutex is not recursive,
// so fn must not call back into this simulator's locking methods.
bool LanCameraSim::Change(const std::string& serial, const std::function<void(Camera&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : cameras_)
    if (c.serial == serial) {
      fn(c);
      return true;
    }
  return false;
}

bool LanCameraSim::Get(const std::string& serial, Camera* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : cameras_)
    if (c.serial == serial) {
      *out = c;
      return true;
    }
  return false;
}

void LanCameraSim::SetExtraReplies(const std::vector<std::string>& texts) {
  std::lock_guard<std::mutex> lock(mutex_);
  extra_ = texts;
}

void LanCameraSim::SetFaults(const SimFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

std::vector<LanCameraSim::Message> LanCameraSim::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int LanCameraSim::Searches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return searches_;
}

bool LanCameraSim::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(received_); });
}

bool LanCameraSim::WaitSearches(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The comparison is strict, so a caller passes the number of searches it already knows of: with
  // 2, the wait ends at the third.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return searches_ > count; });
}

std::string LanCameraSim::ReplyText(const Camera& c, const std::string& type, int flag) {
  std::string lan = "<LANConfig" + Attr("MacAddress", c.mac) + Attr("DHCP", c.dhcp) + Attr("IPAddress", c.ip) +
                    Attr("Netmask", c.netmask) + Attr("Gateway", c.gateway) + Attr("DNS1", c.dns1) +
                    Attr("DNS2", c.dns2) + " />\n";
  std::string body = "<IPC_SERIALNUMBER" + Attr("SerialNumber", c.serial) + " />\n";
  body += c.typeAttribute ? "<DEVICE_TYPE" + Attr("DeviceType", c.type) + " />\n" : "<DEVICE_TYPE />\n";
  if (!c.lanAtRoot) body += lan;
  body += "<MediaStreamConfig>\n<StreamAccess" + Attr("Auth", c.auth) + Attr("VideoPort", c.videoPort) +
          Attr("RTPOverRTSP", c.rtpOverRtsp) + Attr("PTZPort", c.ptzPort) + Attr("WEBPort", c.webPort) +
          " />\n</MediaStreamConfig>\n<UserConfig>";
  for (const auto& a : c.accounts)
    body += "<Account" + Attr("Username", a.user) + Attr("Password", a.password) + Attr("Group", a.group) +
            Attr("Status", a.status) + " />";
  body += "</UserConfig>\n";
  return "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER Msg_type=\"" + XmlEscape(type) +
         "\" Msg_code=\"3\" Msg_flag=\"" + std::to_string(flag) + "\" />\n<MESSAGE_BODY>\n" + body +
         "</MESSAGE_BODY>\n" + (c.lanAtRoot ? lan : std::string()) + "</XML_VELMAR>";
}

void LanCameraSim::OnDatagram(int fd, const sockaddr_in& from, const std::string& text) {
  Message m;
  m.text = text;
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  // After a parse error the root is null, the lookups below yield nothing, and the message is
  // recorded with its raw text and empty fields.
  TiXmlElement* root = doc.Error() ? nullptr : doc.FirstChildElement();
  TiXmlElement* head = root ? root->FirstChildElement("MESSAGE_HEADER") : nullptr;
  TiXmlElement* body = root ? root->FirstChildElement("MESSAGE_BODY") : nullptr;
  if (const char* v = A(head, "Msg_type")) m.type = v;
  if (const char* v = A(head, "Msg_code")) m.code = v;
  if (const char* v = A(head, "Msg_flag")) m.flag = v;
  TiXmlElement* sn = body ? body->FirstChildElement("IPC_SERIALNUMBER") : nullptr;
  if (const char* v = A(sn, "SerialNumber")) m.serial = v;

  std::vector<std::string> out;
  SimFaults faults;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(m);
    if (m.type == kType && m.code == "1") {
      ++searches_;
      for (const auto& c : cameras_) out.push_back(ReplyText(c));
      out.insert(out.end(), extra_.begin(), extra_.end());
      faults = faults_;
    } else if (body && m.type == kType && (m.code == "2" || m.code == "5")) {
      // A modify (network and stream settings) or a restore (network settings) changes only the
      // camera it names.
      for (auto& c : cameras_) {
        // Goes on after a match, so cameras sharing a serial number are all changed, whereas
        // Change stops at the first.
        if (c.serial != m.serial) continue;
        TiXmlElement* lan = body->FirstChildElement("NetSDK_LANConfig");
        if (lan) {
          Set(lan, "MacAddress", &c.mac);
          Set(lan, "DHCP", &c.dhcp);
          Set(lan, "IPAddress", &c.ip);
          Set(lan, "Netmask", &c.netmask);
          Set(lan, "Gateway", &c.gateway);
          Set(lan, "DNS1", &c.dns1);
          Set(lan, "DNS2", &c.dns2);
        }
        TiXmlElement* media = body->FirstChildElement("MediaStreamConfig");
        TiXmlElement* sa = media ? media->FirstChildElement("StreamAccess") : nullptr;
        // Code 5 leaves the stream settings alone even when the message carries them.
        if (m.code == "2" && sa) {
          Set(sa, "Auth", &c.auth);
          Set(sa, "VideoPort", &c.videoPort);
          Set(sa, "RTPOverRTSP", &c.rtpOverRtsp);
          Set(sa, "PTZPort", &c.ptzPort);
          Set(sa, "WEBPort", &c.webPort);
        }
      }
    }
  }
  // Waiters wake before the replies go out, so a satisfied WaitSearches does not mean that the
  // answers have been sent.
  changed_.notify_all();
  for (const auto& t : out) SendDatagramFaulty(fd, t, from, faults);
}

}  // namespace orvsim
