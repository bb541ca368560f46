// A stream kind named by "p2p://" URLs: it carries no media; stopping it stops only a recording.
#pragma once

#include "Funclib/NetSDK/StreamClass.h"

class CP2PClass : public CStreamClass {
 public:
  explicit CP2PClass(CNetSDKFunc* owner) : CStreamClass(owner) {}
  ~CP2PClass() override {}
};

