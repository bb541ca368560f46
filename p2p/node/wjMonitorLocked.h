// Proof that a monitor instance's lock is held: only CWJMonitorLock makes one.
#pragma once

#include "p2p/transport/wjLocked.h"

class CWJMonitorLock;
using WjMonitorLocked = WjLocked<CWJMonitorLock>;
