/*
 * Resolves named settings from three sources, strongest first: an in-process override, an
 * environment variable, the built-in table. Overrides sit in a map behind one mutex; the table is
 * constant and needs no lock. GetSetting repeats the lookup on each call and caches nothing, so a
 * new override or a clear takes effect at the next read, and GetSettingInt converts its result.
 */
#include "platform/Settings.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace orv {
namespace {

// One line per setting; keep the README's table in step.
const std::vector<SettingInfo> kSettings = {
    {"DEBUG", "0", "diagnostic detail: 0 normal, 1 more, 2 per-frame lines"},
    {"SCRAMBLER_KEY", "orvanta_cloud_service_key", "first key of the cloud login scrambler (the cloud service must hold the same)"},
    {"CLOUD_HOST", "cloud.orvanta.example", "cloud device service host (device-identifier sign-in, registration, device management)"},
    {"CLOUD_SITE", "http://cloud.orvanta.example/", "address of the cloud service's site root, sent in Referer lines"},
    {"CLOUD_WAIT_MS", "1000", "length of one wait of a cloud exchange in ms; 50 empty waits in a row end it"},
    {"CLOUD_DEADLINE_MS", "30000", "longest time in ms of one cloud exchange, from connecting to the reply's end; then it fails with -120"},
    {"DEBUG_MONITOR", "127.0.0.1", "debug monitor address handed to the direct-path registry at FC_init (nothing reads it back)"},
    {"VMS_WAIT_MS", "5000", "longest wait of the VMS client for bytes from the VMS in ms; a silence that long ends a receive"},
    {"MC_HEARTBEAT_MS", "10000", "period of the media-server client's heartbeats in ms"},
    {"UPNP_RETRY_MS", "1000", "pause in ms of a direct device session after a failed connection attempt"},
    {"UPNP_SEND_WAIT_MS", "3000", "longest wait in ms of a direct device session for the device to take more of a frame it sends"},
    {"MEDIA_SILENCE_MS", "10000", "silence in ms after which a VMS-path media receiver reconnects"},
    {"REPORT_HOST", "report.orvanta.example", "usage report service host (visit and connection-status reports)"},
    {"REPORT_WAIT_MS", "1000", "longest wait in ms of a cloud sign-in for its visit report; the report goes on behind it"},
    {"MAX_PICTURE_PIXELS", "33177600", "largest picture (width x height) the player decodes; a stream with larger ones is refused with PC_E_TOO_LARGE"},
    {"DEFAULT_DNS1", "9.9.9.9", "first DNS server reported for the phone when its resolver file cannot be read"},
    {"DEFAULT_DNS2", "1.1.1.1", "second DNS server reported for the phone when its resolver file cannot be read"},
    {"ROUTE_FILE", "/proc/net/route", "route table read for the phone's default gateway"},
    {"RESOLV_FILE", "/etc/resolv.conf", "resolver file read for the phone's DNS servers"},
    {"P2P_USER", "test", "kit client account the device sessions sign in to the peer-to-peer server with"},
    {"P2P_PASSWORD", "7c9c0e3010d4389d662c6a607db5d282", "password of that kit client account (32 hexadecimal digits)"},
};

std::mutex& OverrideMutex() {
  static std::mutex m;
  return m;
}
// Returns the live map, not a copy: hold OverrideMutex for as long as the reference or an iterator
// into it is used.
std::map<std::string, std::string>& Overrides() {
  static std::map<std::string, std::string> m;
  return m;
}

}  // namespace

// The table as built in: it lists defaults, not the values in force, which GetSetting gives.
const std::vector<SettingInfo>& AllSettings() { return kSettings; }

std::string GetSetting(const char* name) {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    auto it = Overrides().find(name);
    // Copied while the lock is held, as a clear could erase the entry afterwards. Overrides are
    // looked up before the table, so one for a name the table lacks is returned too.
    if (it != Overrides().end()) return it->second;
  }
  for (const auto& s : kSettings) {
    if (std::strcmp(s.name, name) != 0) continue;
    std::string var = std::string("ORVANTA_") + name;
    const char* env = std::getenv(var.c_str());
    // A variable that is set but empty still wins over the default. For VMS_WAIT_MS,
    // ORVANTA_VMS_WAIT_MS=200 gives 200, and with the variable unset the result is 5000.
    return env ? std::string(env) : std::string(s.defaultValue);
  }
  return std::string();
}

// atoi reads the leading number and gives 0 when there is none, so "250ms" becomes 250 and an
// unknown name 0. The value must fit an int.
int GetSettingInt(const char* name) { return std::atoi(GetSetting(name).c_str()); }

void OverrideSetting(const char* name, const std::string& value) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Overrides()[name] = value;
}

void ClearSettingOverrides() {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  Overrides().clear();
}

}  // namespace orv
