// Unit-to-model mapping of a faction export.
#pragma once

#include <string>

#include "common/common.h"

namespace mapping {

namespace fs = std::filesystem;
using common::json;

// The mapping entries of a faction from the model folders under extract_dir, or null when no
// unit list applies.
json build_mapping_for(const std::string& faction, const fs::path& extract_dir);

}  // namespace mapping
