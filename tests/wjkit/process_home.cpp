// Every kit test process runs under a temporary HOME of its own.
#include "tests/wjkit/KitTestHome.h"

namespace {
const bool kHomeSet = (kittest::ProcessHome(), true);
}
