// What the kit offers programs that serve its world rather than use it: a
// rendezvous server runs a server-mode node of its own, a camera runs an
// instance of wj.h in camera mode. They see the node only through its owner's
// interface, never a class of the kit.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNodeIf.h"
#include "p2p/transport/wjAddr.h"

// A node with the kit's peer class and a group class that keeps no groups, as a
// rendezvous server runs it; not started. Null when memory runs out.
IWJNode* wjNewServerNode();

// The kit's timer service, which every node runs on: started once before the
// first node of the process, cleaned after the last one stopped.
uint32_t wjTimerInit(uint32_t slots);
void wjTimerClean();

// The instances started from now on run on the kit's own nodes (a test of the
// kit may have left fakes in their place).
void wjUseKitNodes();
