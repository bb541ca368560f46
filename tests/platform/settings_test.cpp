#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Settings.h"

TEST(Settings, EnvironmentOverridesDefaultAndOverrideWins) {
  unsetenv("ORVANTA_DEBUG");
  EXPECT_EQ(orv::GetSetting("DEBUG"), "0");
  setenv("ORVANTA_DEBUG", "2", 1);
  EXPECT_EQ(orv::GetSettingInt("DEBUG"), 2);
  orv::OverrideSetting("DEBUG", "5");
  EXPECT_EQ(orv::GetSetting("DEBUG"), "5");
  orv::ClearSettingOverrides();
  unsetenv("ORVANTA_DEBUG");
  EXPECT_EQ(orv::GetSetting("NO_SUCH_SETTING"), "");
}
