// Proof that the connection manager's mutex is held: only CWJProcLock makes one, and only a
// guard that holds it gives it out.
#pragma once

#include "p2p/transport/wjLocked.h"

class CWJProcLock;
using CWJProcLocked = WjLocked<CWJProcLock>;
