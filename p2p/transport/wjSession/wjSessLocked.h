// Proof that the session lock is held: only CWJSessLock (its Lock) makes one.
#pragma once

#include "p2p/transport/wjLocked.h"

class CWJSessLock;
using WjSessLocked = WjLocked<CWJSessLock>;
