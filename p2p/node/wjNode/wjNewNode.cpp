// The node as the monitor makes it: the real session layer, with the kit's own
// peer and group classes in slots 0 and 1.
#include <new>

#include "p2p/node/wjGroup/wjClassGroup.h"
#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/node/wjNode/wjNode.h"

IWJNode* wjNewNode() {
  CWJClassPeer* peer = new (std::nothrow) CWJClassPeer();
  CWJClassGroup* group = new (std::nothrow) CWJClassGroup();
  CWJNode* node = peer && group ? new (std::nothrow) CWJNode(nullptr, peer, group) : nullptr;
  if (!node) {
    delete peer;
    delete group;
  }
  return node;
}
