// What a receiver read, held against what was sent: per priority, every
// message whole and in order, none lost. A message read again is a double; a
// test says which ones may come again (those a sender that counts anew sends
// once more because it was not told they arrived), and any other is a fault.
// Messages are told apart by their object ids, which the tests' plans make
// unique.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/SessionPipe.h"

namespace sessiontest {

struct OrderReport {
  size_t delivered = 0;  // distinct messages read in their turn
  size_t lost = 0;       // sent and not read
  size_t doubles = 0;    // read again, allowed
  size_t faults = 0;     // changed, out of turn, never sent, or read again when not allowed
  std::string first;     // the first fault, said
  bool Clean() const { return lost == 0 && faults == 0; }
};

// mayRepeat: the object ids that may be read again; null allows any message
// read before to come again (still in its priority, whole).
inline OrderReport CheckOrder(const std::vector<Message>& sent, const std::vector<Message>& got,
                              const std::set<uint32_t>* mayRepeat = nullptr) {
  OrderReport r;
  std::map<uint32_t, const Message*> byId;
  std::vector<uint32_t> want[4];
  for (const auto& m : sent) {
    byId[m.objectId] = &m;
    want[m.priority & 3].push_back(m.objectId);
  }
  size_t next[4] = {0, 0, 0, 0};
  std::set<uint32_t> read;
  auto fault = [&r](const std::string& what) {
    if (r.faults++ == 0) r.first = what;
  };
  for (size_t k = 0; k < got.size(); ++k) {
    const Message& m = got[k];
    std::ostringstream at;
    at << "read " << k << " (priority " << m.priority << ", object " << m.objectId << ")";
    auto it = byId.find(m.objectId);
    if (it == byId.end() || it->second->priority != m.priority) {
      fault(at.str() + ": never sent");
      continue;
    }
    if (!(*it->second == m)) {
      fault(at.str() + ": changed");
      continue;
    }
    const uint32_t p = m.priority & 3;
    if (next[p] < want[p].size() && want[p][next[p]] == m.objectId) {
      ++next[p];
      read.insert(m.objectId);
      continue;
    }
    if (read.count(m.objectId) && (!mayRepeat || mayRepeat->count(m.objectId))) {
      ++r.doubles;
      continue;
    }
    fault(at.str() + (read.count(m.objectId) ? ": read again" : ": out of turn"));
  }
  for (uint32_t p = 0; p < 4; ++p) {
    r.delivered += next[p];
    r.lost += want[p].size() - next[p];
  }
  return r;
}

// Every message sent was read at least once.
inline bool AllRead(const std::vector<Message>& sent, const std::vector<Message>& got) {
  std::set<uint32_t> ids;
  for (const auto& m : got) ids.insert(m.objectId);
  for (const auto& m : sent)
    if (!ids.count(m.objectId)) return false;
  return true;
}

}  // namespace sessiontest
