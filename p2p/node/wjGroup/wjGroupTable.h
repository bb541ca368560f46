// The group class's table of entries: one record per group object, the free and
// active lists the records sit on, and what every part of the class reads of its
// surroundings: the node's services, the own peer object and the text flag. Every
// call runs under the node lock, as every class callback does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/node/wjGroup/wjGroupBits.h"
#include "p2p/node/wjGroup/wjGroupRing.h"
#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjString.h"

class CWJGroupTable : public WjGroupBits {
 public:
  struct GROUP_S {
    tagWJ_NODE_S link;     // free or active list
    tagWJ_NODE_S pendLink; // list of groups with work waiting
    tagWJ_NODE_LIST_S objects;
    uint32_t state;        // STATE_ bits
    uint32_t pending;
    WjObjHandle object;
    WjPeerId host;         // the group object's group: the host's peer object on a member
    uint32_t flags;
    WjPeerId master;
    WJ_STRING masterName;
    uint32_t nearCount;
    CWJGroupRing ring;
    std::vector<std::vector<WJ_GROUP_MEMBER_S*>> index;  // name buckets with FLAG_INDEX
    std::vector<WJ_GROUP_MEMBER_S*> pendingMembers;
  };

  // A member change as handed around the parts; the name is borrowed.
  struct CHANGE_S {
    WjPeerId peer;
    uint32_t flags;
    const char* name;
  };

  CWJGroupTable() = default;
  ~CWJGroupTable() { Clean(); }
  CWJGroupTable(const CWJGroupTable&) = delete;
  CWJGroupTable& operator=(const CWJGroupTable&) = delete;

  void SetNode(CWJNodeClassProc* node) { m_node = node; }
  // Makes `size` free entries; false when they could not be made or there are no services.
  bool Init(IWJClassProc* proc, uint32_t size, uint32_t markup);
  // Drops the entries; their members are the members part's to clean first.
  void Clean();

  // An active entry, or null.
  GROUP_S* Entry(uint32_t instance);
  const GROUP_S* Entry(uint32_t instance) const;
  // Any entry of the table, active or not, or null past its end.
  GROUP_S* Slot(uint32_t instance) { return instance < m_count ? &m_entries[instance] : nullptr; }
  uint32_t Size() const { return m_count; }
  uint32_t IndexOf(const GROUP_S& g) const { return static_cast<uint32_t>(&g - m_entries); }

  // Read-outs for tests: the members of an entry in ring order (self included),
  // its near count and pending bits; null or 0 for an entry that is not active.
  const CWJGroupRing* Ring(uint32_t instance) const {
    const GROUP_S* g = Entry(instance);
    return g ? &g->ring : nullptr;
  }
  uint32_t NearCount(uint32_t instance) const {
    const GROUP_S* g = Entry(instance);
    return g ? g->nearCount : 0;
  }
  uint32_t Pending(uint32_t instance) const {
    const GROUP_S* g = Entry(instance);
    return g ? g->pending : 0;
  }

  bool HasFree() const { return m_free.head != nullptr; }
  // Makes the first free entry active for a group object; null when none is free or
  // its name index could not be made.
  GROUP_S* Take(WjObjHandle object, WjPeerId host, uint32_t flag);
  // Gives an entry whose objects and members are gone back to the free list.
  void Give(GROUP_S& g);
  // Calls f on every active entry; f does not add or drop entries.
  template <typename F>
  void EachActive(F f) {
    for (tagWJ_NODE_S* n = m_active.head; n; n = n->next) f(*wjListOwner<GROUP_S>(n, offsetof(GROUP_S, link)));
  }

  IWJClassProc* Proc() const { return m_proc; }
  CWJNodeClassProc* Node() const { return m_node; }
  // The own peer object, read anew with each group added.
  WjPeerId Self() const { return m_self; }
  uint32_t Markup() const { return m_markup; }
  // A line to the group object's owner; it goes whole with its CR LF, or not at all.
  void Debug(GROUP_S& g, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  static void Reset(GROUP_S& g);

  IWJClassProc* m_proc = nullptr;
  CWJNodeClassProc* m_node = nullptr;
  WjPeerId m_self;
  uint32_t m_markup = 0;
  GROUP_S* m_entries = nullptr;
  uint32_t m_count = 0;
  tagWJ_NODE_LIST_S m_free{nullptr, nullptr};
  tagWJ_NODE_LIST_S m_active{nullptr, nullptr};
};
