// A stream kind named by "kdx://" URLs: it carries no media; stopping it stops only a recording.
#pragma once

#include "Funclib/NetSDK/StreamClass.h"

class CKdxCalss : public CStreamClass {
 public:
  explicit CKdxCalss(CNetSDKFunc* owner) : CStreamClass(owner) {}
  ~CKdxCalss() override {}
};
