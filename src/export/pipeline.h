// The faction export job: one faction of one source -> one faction ZIP of GLB models.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/records.h"

namespace sources {
struct Registry;
}

namespace pipeline {

namespace fs = std::filesystem;
using common::json;

struct JobResult {
    std::string out_zip;             // exactly as passed in
    int models = 0;                  // number of model entries
    bool mapped = false;             // the mapping is a non-empty array
    std::vector<common::SkipRecord> skipped;
    int untextured = 0;              // converted models without a texture
    int from_cache = 0;              // converted models taken from the content cache
    int incomplete = 0;              // converted models some of whose child parts are missing
};

// (key, label) of every registered source, in registry order.
std::vector<std::pair<std::string, std::string>> list_sources(const sources::Registry& registry);

// Faction names of a source; throws "Source inconnue: {key}".
std::vector<std::string> list_factions(const sources::Registry& registry, const std::string& source_key);

// File-safe name of a label, cut to 40 characters.
std::string _safe(std::string_view name);

// Label of the model at `index`: its nickname, else "model" + index on at least 3 digits.
std::string model_label(const common::ModelSpec& m, std::size_t index);

// Faction label: the ZIP file name without folder and last extension, made safe.
std::string faction_label(const std::string& out_zip);

// The whole job, its models handled by config.jobs workers; what it
// reports and writes does not depend on that number. Throws std::runtime_error with a
// message on whole-job failures. An empty workdir stands for a fresh temporary folder
// "tts_work_…", made once the source and the faction are found and removed when the job
// ends, however it ends; a workdir given is kept with its model folders and GLB files. Setting `stop` ends the job with
// common::Cancelled within about a second: no ZIP is written, an older one stays as it was.
// The source is the one of that key in `registry`.
JobResult run(const common::Config& config, const sources::Registry& registry, const std::string& source_key,
              const std::string& faction, const fs::path& workdir, const std::string& out_zip,
              const common::Reporter& report = {}, const common::StopFlag& stop = {});

// Downloads and converts one asset-bundle model; returns its model entry or throws a
// common::StagedFailure (message, download / convert); what it says counts for model i of total.
// With the content cache on, a bundle (with its shared bundle) converted before is taken from
// the cache instead; `from_cache` says so.
common::ModelEntry _process_bundle(const common::ModelSpec& m, int i, int total, const fs::path& folder,
                                   const fs::path& glb_dir, const common::JobContext& job, bool* from_cache = nullptr);

// The `models` command line (alias `pipeline`) is registered by cli/.

}  // namespace pipeline
