// Group protocol messages as a peer sends them: every reader over the same bytes,
// and what is read builds again into bytes that read back the same.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/node/wjGroup/wjGroupMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 40000) return 0;
  std::vector<uint8_t> msg(data, data + size);  // exact size: reads past the end are caught
  uint32_t len = static_cast<uint32_t>(size);
  uint32_t action = 0, flags = 0, count = 0;
  const char* name = nullptr;
  wjGroupParseRefRequest(msg.data(), len, &action);

  static WJ_GROUP_ENTRY_S entries[300];
  int32_t n = wjGroupParseRefReply(msg.data(), len, &count, entries, 300);
  if (n > 0) {
    std::vector<uint8_t> again(WJ_GROUP_REPLY_MAX);
    uint32_t at = wjGroupReplyBegin(again.data(), WJ_GROUP_REPLY_MAX);
    for (int32_t i = 0; i < n; ++i) {
      if (std::strlen(entries[i].name) >= WJ_GROUP_NAME_MAX) std::abort();
      at = wjGroupReplyAdd(again.data(), WJ_GROUP_REPLY_MAX, at, entries[i].flags, entries[i].name);
      if (!at) std::abort();  // what was read fits as it came
    }
    static WJ_GROUP_ENTRY_S back[300];
    if (wjGroupParseRefReply(again.data(), at, &count, back, 300) != n) std::abort();
    for (int32_t i = 0; i < n; ++i) {
      if (back[i].flags != entries[i].flags || std::strcmp(back[i].name, entries[i].name)) std::abort();
    }
  }

  if (wjGroupParseRefUpdate(msg.data(), len, &action, &flags, &name)) {
    uint8_t again[16 + WJ_GROUP_UPDATE_FIELD];
    uint32_t at = wjGroupPackRefUpdate(again, sizeof again, action, flags, name);
    uint32_t a2 = 0, f2 = 0;
    const char* n2 = nullptr;
    if (!at || !wjGroupParseRefUpdate(again, at, &a2, &f2, &n2)) std::abort();
    if (a2 != action || f2 != flags || std::strcmp(n2, name)) std::abort();
  }
  if (wjGroupParseMaster(msg.data(), len, &name)) {
    uint8_t again[16 + WJ_GROUP_MASTER_FIELD];
    uint32_t at = wjGroupPackMaster(again, sizeof again, name);
    const char* n2 = nullptr;
    if (!at || !wjGroupParseMaster(again, at, &n2) || std::strcmp(n2, name)) std::abort();
  }
  return 0;
}
