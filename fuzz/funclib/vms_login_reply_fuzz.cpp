// The login reply's checks and the decrypted user record: the input is the reply as the reader
// delivers it, checked against a fixed request and password.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Funclib/VmsProto/VmsMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> request = orv::MakeLoginReq(3, "alice", 1, 201, std::vector<uint8_t>(32, 0));
  std::vector<uint8_t> reply(data, data + size), record;
  orv::LoginReplyStep step;
  int rc = orv::ReadLoginReply(reply.data(), reply.size(), request.data(), "secret", &record, &step);
  if (rc == 0) {
    if (record.size() < orv::kUserRecordFixed || record.size() + orv::kAuthRspSize > reply.size()) __builtin_trap();
    std::string id = orv::UserRecordText(record.data(), record.size(), orv::kRecUserIdAt, orv::kVmsTextSize);
    if (id.size() > orv::kVmsTextSize) __builtin_trap();
    KDX_LOGIN_RIGHTS r = orv::RightsFromUserRecord(record.data());
    for (int v : r.right)
      if (v != 0 && v != 1) __builtin_trap();
  }
  return 0;
}
