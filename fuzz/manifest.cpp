// The records' file formats: any text read as a manifest and as a catalogue's model list.
// What a reader takes, written again and read back, must write the same text.
#include "fuzz.h"

#include "common/records.h"

namespace {

std::string written(const common::Manifest& m)
{
    switch (m.kind) {
    case common::PackageKind::faction: return common::faction_manifest_text(m.faction);
    case common::PackageKind::map_bundle: return common::map_bundle_manifest_text(m.maps);
    default: return common::environment_manifest_text(m.environment);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<common::json> read = fuzzing::json_of(data, size);
    if (!read) return 0;
    const common::json& value = *read;
    if (const auto manifest = common::read_manifest(value)) {
        const std::string text = written(*manifest);
        const auto again = common::read_manifest(common::parse_json(text));
        if (!again || again->kind != manifest->kind || written(*again) != text) __builtin_trap();
    }
    const std::vector<common::ModelSpec> listed_models = common::model_specs_from_json(value);
    const common::json models_json = common::model_specs_json(listed_models);
    if (common::model_specs_json(common::model_specs_from_json(models_json)) != models_json) __builtin_trap();
    if (const auto catalogue = common::read_catalogue(value)) common::catalogue_text(*catalogue, "fuzz");
    return 0;
}
