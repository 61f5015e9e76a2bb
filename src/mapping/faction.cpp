// Faction mapping: the unit list and the name matcher are not part of this build yet, so no
// faction has a unit list and the manifest's mapping stays null.
#include "mapping/mapping.h"

namespace mapping {

json build_mapping_for(const std::string&, const fs::path&) { return nullptr; }

}  // namespace mapping
