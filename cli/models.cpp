// `models` (alias `pipeline`): export one faction of one source, or several (or all) into a
// folder, one ZIP each.
#include <iomanip>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "convert/convert.h"
#include "export/pipeline.h"
#include "progress.h"

namespace {

// The file name a faction's ZIP gets by default.
std::string zip_name(const std::string& source, const std::string& faction)
{
    // Both parts go through _safe separately, and the underscore between them is added afterwards.
    return pipeline::_safe(source) + "_" + pipeline::_safe(faction) + ".zip";
}

void print_summary(const pipeline::JobResult& r)
{
    std::cout << "\n"
              << "Zip: " << r.out_zip << "\n"
              << "Modèles: " << r.models << "\n"
              << "Mapping: " << (r.mapped ? "oui" : "non") << "\n"
              << "Ignorés: " << r.skipped.size() << "\n";
    // Messages are cut to 80 characters here to keep each skipped model on a short line.
    for (const auto& s : r.skipped)
        std::cout << "  [" << common::stage_code(s.stage) << "] " << s.nickname << " : " << common::cut_chars(s.error, 80)
                  << "\n";
    // Retried models are those converted without the cache plus those skipped: with 50 models, 45
    // of them from the cache, and 3 skipped, 50 - 45 + 3 = 8. The cast keeps the sum in signed
    // arithmetic.
    if (r.from_cache > 0)
        std::cout << "Cache: " << r.from_cache << " repris du cache, " << (r.models - r.from_cache + int(r.skipped.size()))
                  << " réessayés\n";
}

// A text padded with spaces to `width` characters (code points), cut when longer.
std::string pad(const std::string& text, std::size_t width)
{
    // Cutting comes first so that the subtraction below cannot go under zero. "Orks" at width 7
    // gets 3 spaces; a text of 9 characters is cut and gets none.
    std::string out = common::cut_chars(text, width);
    out.append(width - common::count_chars(out), ' ');
    return out;
}

// What became of one faction of a run over several.
struct FactionOutcome {
    std::string faction;
    // The table tells success from failure by this alone; error is filled only when it is empty.
    std::optional<pipeline::JobResult> result;  // none when it failed whole
    std::string error;
};

}  // namespace

Command add_models_command(CLI::App& root, const common::Config& config, const sources::Registry& registry)
{
    struct Args {
        std::string source, out, workdir;
        std::vector<std::string> factions;
        bool all = false;
        int jobs = 0;
        bool cache_first = false;
        CacheOptions cache;
    };
    // Owned jointly with the callback, since parsing writes into these fields after this function
    // has returned.
    auto args = std::make_shared<Args>();
    CLI::App* app = root.add_subcommand("models", "Exporte les modèles d'une ou plusieurs factions en ZIP de GLB.");
    app->alias("pipeline");
    app->add_option("source", args->source, "clé de la source (forceorg, stormvault, …)")->required();
    // Not marked as required, because --all replaces it; the callback checks the combination.
    app->add_option("faction", args->factions, "nom de la faction (plusieurs : un ZIP chacune dans le dossier -o)");
    app->add_flag("--all", args->all, "toutes les factions de la source, un ZIP chacune dans le dossier -o");
    app->add_option("-o,--out", args->out,
                    "chemin du ZIP (défaut : {source}_{faction}.zip) ; dossier des ZIP pour plusieurs factions "
                    "(défaut : dossier courant)");
    app->add_option("--workdir", args->workdir,
                    "dossier de travail gardé après l'export (défaut : dossier temporaire retiré à la fin)");
    add_jobs_option(app, args->jobs);
    app->add_flag("--cache-first", args->cache_first, CACHE_FIRST_HELP);
    add_cache_options(app, args->cache);
    return {app, [args, &config, &registry]() -> int {
                common::Config job = job_config(config, args->jobs, args->cache_first);
                apply_cache_options(args->cache, job);
                // Both usage checks sit outside run_stoppable_job, so a UsageError goes to the
                // caller of the callback and no job is started.
                if (!args->all && args->factions.empty()) throw UsageError("faction est obligatoire (ou --all)");
                if (args->all && !args->factions.empty())
                    throw UsageError("--all ou des noms de factions, pas les deux");
                // One named faction makes -o the path of the ZIP itself. With --all, even a source
                // holding a single faction takes the other path, where -o is a folder.
                if (!args->all && args->factions.size() == 1) {
                    return run_stoppable_job([&](const common::StopFlag& stop) {
                        std::string out = args->out.empty() ? zip_name(args->source, args->factions[0]) : args->out;
                        ProgressOutput progress;
                        pipeline::JobResult r = pipeline::run(job, registry, args->source, args->factions[0], args->workdir, out,
                                                              progress.reporter(), stop);
                        progress.finish();
                        print_summary(r);
                    });
                }

                // Several factions, one after another on the same workers and cache; a faction
                // that fails whole does not stop the others.
                bool any_failed = false;
                // any_failed is declared outside the job because failures of single factions are
                // caught inside it and would otherwise not show in the status.
                const int status = run_stoppable_job([&](const common::StopFlag& stop) {
                    std::vector<std::string> factions = args->factions;
                    // Listed inside the job, so an unknown source or other listing error is
                    // handled like any other job failure.
                    if (args->all) factions = pipeline::list_factions(registry, args->source);
                    const common::fs::path folder = args->out.empty() ? common::fs::path(".") : common::fs::path(args->out);
                    std::error_code ec;
                    common::fs::create_directories(folder, ec);
                    // When creation failed, the short circuit skips is_directory and ec keeps the
                    // first error for the message. The second test may also fail without an error
                    // code, hence the optional suffix.
                    if (ec || !common::fs::is_directory(folder, ec))
                        throw std::runtime_error("Dossier de sortie inutilisable : " + folder.string() +
                                                 (ec ? " : " + common::errno_text(ec) : std::string()));
                    std::vector<FactionOutcome> outcomes;
                    for (std::size_t n = 0; n < factions.size(); ++n) {
                        FactionOutcome o;
                        o.faction = factions[n];
                        const std::string out = (folder / zip_name(args->source, o.faction)).string();
                        // Each faction works in its own subfolder of --workdir, so their files
                        // don't mix; without the option the path stays empty.
                        const common::fs::path work =
                            args->workdir.empty() ? common::fs::path() : common::fs::path(args->workdir) / pipeline::_safe(o.faction);
                        try {
                            // Inside the try block, so its destructor has ended the bar before a
                            // handler runs or the result line is printed.
                            ProgressOutput progress;
                            o.result = pipeline::run(job, registry, args->source, o.faction, work, out, progress.reporter(), stop);
                        } catch (const common::Cancelled&) {
                            // A stop ends the whole run; it must not be recorded as this faction's
                            // failure, or the loop would go on to the next one.
                            throw;
                        } catch (const std::exception& e) {
                            // Comes before the error is recorded: an exception thrown here leaves
                            // the loop instead of becoming an outcome.
                            common::check_stop();
                            o.error = e.what();
                        }
                        const std::string count = "[" + std::to_string(n + 1) + "/" + std::to_string(factions.size()) + "] ";
                        if (o.result)
                            std::cout << count << "✓ " << o.faction << " : " << o.result->models << " modèles → " << out
                                      << "\n";
                        else
                            std::cout << count << "⚠ " << o.faction << " : échec : " << o.error << "\n";
                        std::cout.flush();
                        // Must read o before the move on the next line.
                        any_failed = any_failed || !o.result;
                        outcomes.push_back(std::move(o));
                    }

                    std::size_t width = 7;  // "Faction"
                    // The column fits the longest name, between 7 and 40 characters: names of 5
                    // and 12 give 12, while one of 55 gives 40 and is cut by pad.
                    for (const FactionOutcome& o : outcomes) width = std::max(width, std::min<std::size_t>(40, common::count_chars(o.faction)));
                    std::cout << "\n" << pad("Faction", width) << "  Convertis  Sans texture  Ignorés  Du cache\n";
                    for (const FactionOutcome& o : outcomes) {
                        std::cout << pad(o.faction, width) << "  ";
                        if (!o.result) {
                            std::cout << "échec : " << common::cut_chars(o.error, 60) << "\n";
                            continue;
                        }
                        // The widths 9, 12, 7 and 8 are the character lengths of the four
                        // headings, so the numbers line up right-aligned under them.
                        std::ostringstream row;
                        row << std::setw(9) << o.result->models << "  " << std::setw(12) << o.result->untextured << "  "
                            << std::setw(7) << o.result->skipped.size() << "  " << std::setw(8) << o.result->from_cache;
                        std::cout << row.str() << "\n";
                    }
                    std::cout.flush();
                });
                // A failure or stop of the job as a whole takes precedence over the failures of
                // single factions.
                if (status != 0) return status;
                if (any_failed) std::cerr << "Au moins une faction a échoué : son ZIP n'a pas été écrit.\n";
                return any_failed ? 1 : 0;
            }};
}
