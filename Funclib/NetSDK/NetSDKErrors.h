// Result codes of the direct path, shared by the registry and its device sessions.
#pragma once

enum {
  NETSDK_ERR_NOT_SUPPORTED = -89,  // the device (or this build) does not support the operation
  NETSDK_ERR_SERIAL_NOT_STARTED = -90,
  NETSDK_ERR_UPGRADE_FILE = -93,
  NETSDK_ERR_PTZ_CMD = -94,
  NETSDK_ERR_PARAM = -96,
  NETSDK_ERR_THREAD = -97,
  NETSDK_ERR_NO_DEVICE = -103,
};
