// The group object's methods, as records or as markup text: SetOption (the near
// count), Modify (members added or removed by the application), Master (the
// master set here); and the owner's answer to a master another peer announced.
// Every call runs under the node lock.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/node/wjGroup/wjGroupMembers.h"
#include "p2p/node/wjGroup/wjGroupObjects.h"
#include "p2p/node/wjGroup/wjGroupSend.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/transport/wjOML.h"
#include "p2p/transport/wjString.h"

class CWJGroupReq {
 public:
  using GROUP_S = CWJGroupTable::GROUP_S;
  using CHANGE_S = CWJGroupTable::CHANGE_S;

  CWJGroupReq(CWJGroupTable& table, CWJGroupMembers& members, CWJGroupSend& send, CWJGroupObjects& objects)
      : m_table(table), m_members(members), m_send(send), m_objects(objects) {}
  ~CWJGroupReq() { Clean(); }
  CWJGroupReq(const CWJGroupReq&) = delete;
  CWJGroupReq& operator=(const CWJGroupReq&) = delete;

  // The markup reader; false when it could not be made.
  bool Init();
  void Clean();

  // IWJClass::OnRequest and OnExtReply.
  uint32_t Request(uint32_t instance, uint32_t method, const void* data, uint32_t size);
  uint32_t ExtReply(uint32_t instance, uint32_t error, uint32_t handle);

 private:
  bool LoadMarkup(const void* data);
  uint32_t SetOption(GROUP_S& g, const void* data, uint32_t size);
  uint32_t Modify(GROUP_S& g, const void* data, uint32_t size);
  uint32_t Master(GROUP_S& g, const void* data, uint32_t size);

  CWJGroupTable& m_table;
  CWJGroupMembers& m_members;
  CWJGroupSend& m_send;
  CWJGroupObjects& m_objects;
  IWJOMLParser* m_parser = nullptr;
  IWJString* m_string = nullptr;
  std::vector<CHANGE_S> m_changes;  // of a Modify, kept for the next
};
