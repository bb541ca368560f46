// Proof that the node lock is held: only CWJNodeLock makes one.
#pragma once

#include "p2p/transport/wjLocked.h"

class CWJNodeLock;
using WjNodeLocked = WjLocked<CWJNodeLock>;
