/*
 * Fills and searches a report, keeping ids and entries in step.
 */
#include "stack/stats.hpp"

namespace zelko::stack {

const StatsEntry* StatsReport::find(const std::string& id) const {
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : &it->second;
}

void StatsReport::add(std::string id, StatsEntry entry) {
  if (entries.contains(id)) return;
  // Copies id, which the emplace below moves from.
  ids.push_back(id);
  entries.emplace(std::move(id), std::move(entry));
}

}  // namespace zelko::stack
