// Settings: every host, key and account that the system would otherwise carry built in.
// Each has a default here and can be overridden by the environment variable ORVANTA_<NAME>.
#pragma once
#include <string>
#include <vector>

namespace orv {

struct SettingInfo {
  const char* name;          // without the ORVANTA_ prefix
  const char* defaultValue;
  const char* meaning;
};

// The value of a known setting: ORVANTA_<NAME> when set, else the default. An unknown name is a
// programming error and yields an empty text.
std::string GetSetting(const char* name);
int GetSettingInt(const char* name);

// Tests set in-process values that win over the environment and the default.
void OverrideSetting(const char* name, const std::string& value);
void ClearSettingOverrides();

const std::vector<SettingInfo>& AllSettings();

}  // namespace orv
