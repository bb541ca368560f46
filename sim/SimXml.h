// Text helpers shared by the simulators that write XML.
#pragma once

#include <string>

namespace orvsim {

// A text made safe to stand in XML content or in a quoted attribute (& < > " ' escaped).
std::string XmlEscape(const std::string& s);

}  // namespace orvsim
