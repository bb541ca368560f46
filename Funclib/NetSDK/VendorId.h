// The vendor identifier of the direct path's requests: added as a VENDOR_PARAM to the login and
// the LAN search messages when not empty. Nothing assigns it.
#pragma once

#include <string>

extern std::string g_strVendorId;
