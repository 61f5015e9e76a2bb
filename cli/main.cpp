// tesselbox-cli: the exports from the command line. Argument errors exit 2, job failures 1.
// Every text is French: the help layout, the help flag and the parser's own error messages are
// set here once, and every subcommand registered below inherits them.
#include <malloc.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "commands.h"
#include "common/common.h"
#include "common/version.h"

namespace {

// The parser's help layout with French words; its sentences about required options too.
class FrenchFormatter : public CLI::Formatter {
public:
    FrenchFormatter()
    {
        static const std::pair<const char*, const char*> labels[] = {
            {"Usage", "Utilisation"},     {"OPTIONS", "options"},       {"SUBCOMMAND", "COMMANDE"},
            {"SUBCOMMANDS", "COMMANDES"}, {"Positionals", "Arguments"}, {"REQUIRED", "OBLIGATOIRE"},
            {"Env", "Variable"},          {"Needs", "Exige"},           {"Excludes", "Exclut"},
            {"TEXT", "TEXTE"},            {"INT", "ENTIER"},            {"UINT", "ENTIER"},
            {"FLOAT", "NOMBRE"},          {"BOOLEAN", "BOOLÉEN"},       {"CHAR", "CARACTÈRE"},
            {"ENUM", "VALEUR"},           {"FILE", "FICHIER"},          {"DIR", "DOSSIER"},
            {"PATH", "CHEMIN"},
        };
        // The keys must be the parser's own label words, since its layout looks each one up by
        // that text; a word without an entry is shown in English.
        for (const auto& [en, fr] : labels) label(en, fr);
    }

    // Rebuilds the description shown at the top of a command's help, because the parser's version
    // has its sentences about required options written in English, out of reach of label().
    std::string make_description(const CLI::App* app) const override
    {
        std::string desc = app->get_description();
        if (app->get_required()) desc += " (obligatoire)";
        // A bound of 0 means no limit on that side. So 1 and 1 give "exactement 1", 1 and 3 give
        // "de 1 à 3", 0 and 2 give "au plus 2", and 2 and 0 give "au moins 2". The equal case is
        // tested first, or it would read "de 1 à 1".
        const std::size_t lo = app->get_require_option_min(), hi = app->get_require_option_max();
        if (lo > 0 && hi == lo) desc += "\n[exactement " + std::to_string(lo) + " des options suivantes]";
        else if (lo > 0 && hi > 0) desc += "\n[de " + std::to_string(lo) + " à " + std::to_string(hi) + " des options suivantes]";
        else if (hi > 0) desc += "\n[au plus " + std::to_string(hi) + " des options suivantes]";
        else if (lo > 0) desc += "\n[au moins " + std::to_string(lo) + " des options suivantes]";
        return desc.empty() ? std::string() : desc + "\n";
    }
};

// Matches `text` against a pattern whose "{}" stand for any text; returns the pieces or nothing.
std::optional<std::vector<std::string>> match(std::string_view text, std::string_view pattern)
{
    std::vector<std::string_view> literals;
    // Cuts the pattern at each "{}", so there is one more literal than there are pieces. "Value {}
    // not in range {} to {}" gives "Value ", " not in range ", " to " and an empty last literal,
    // which any text ends with.
    for (std::size_t from = 0;;) {
        std::size_t at = pattern.find("{}", from);
        literals.push_back(pattern.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 2;
    }
    if (!text.starts_with(literals.front())) return std::nullopt;
    // Without a placeholder the whole text must be equal. The empty list then means a match with
    // no pieces, which callers must tell apart from nullopt.
    if (literals.size() == 1) return text == literals.front() ? std::optional(std::vector<std::string>{}) : std::nullopt;
    // The size test stops the first and last literals from sharing characters: "aa{}a" must not
    // match "aa", though it both starts and ends as required.
    if (!text.ends_with(literals.back()) || text.size() < literals.front().size() + literals.back().size())
        return std::nullopt;
    std::string_view rest = text.substr(literals.front().size(), text.size() - literals.front().size() - literals.back().size());
    std::vector<std::string> pieces;
    // Each inner literal is taken at its first occurrence, so earlier pieces are as short as
    // possible and the last one gets all that remains. From "Value 12 not in range 1 to 8" come
    // "12", "1" and "8".
    for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
        std::size_t at = rest.find(literals[i]);
        // An empty inner literal comes from two adjacent placeholders; it is refused because
        // nothing would mark where one piece ends.
        if (at == std::string_view::npos || literals[i].empty()) return std::nullopt;
        pieces.emplace_back(rest.substr(0, at));
        rest = rest.substr(at + literals[i].size());
    }
    pieces.emplace_back(rest);
    return pieces;
}

// French for the first pattern of `table` that `text` matches: "{1}", "{2}"… are its pieces.
std::optional<std::string> translate(std::string_view text,
                                     std::initializer_list<std::pair<std::string_view, std::string_view>> table)
{
    // The first matching row wins, so the order of a table is part of its meaning.
    for (const auto& [english, french] : table) {
        auto pieces = match(text, english);
        if (!pieces) continue;
        std::string out(french);
        for (std::size_t i = 0; i < pieces->size(); ++i) {
            // Marks count from 1 while pieces count from 0. Numbering lets the French reorder them
            // or drop some: "Expected exactly 2 arguments to --x, got 1" becomes "--x attend
            // exactement 2 valeur(s), 1 reçue(s)".
            const std::string mark = "{" + std::to_string(i + 1) + "}";
            for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, mark.size(), (*pieces)[i]);
        }
        return out;
    }
    return std::nullopt;
}

// The parser's messages, in the parser's own wording, said in French. Longer patterns first
// where a shorter one would also match. `app` is the command being parsed.
std::string french(const CLI::ParseError& e, const CLI::App& app)
{
    // A view into the exception's own text, valid only while e lives; what is returned is a
    // separate string.
    const std::string_view what = e.what();
    const std::vector<std::string> left = app.remaining();
    // With a mistyped command, the root sees a leftover word and also lacks its required
    // subcommand. This must come before the general table, which would only say that a command is
    // obligatory and not name the word.
    if (!left.empty() && app.get_parent() == nullptr && dynamic_cast<const CLI::RequiredError*>(&e))
        return "commande inconnue : " + left.front();  // a word that names no command
    if (!left.empty() && dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // Said from the arguments themselves: the parser's text lists them backwards.
        std::string words;
        for (const std::string& w : left) words += (words.empty() ? "" : " ") + w;
        return (left.size() > 1 ? "arguments inattendus : " : "argument inattendu : ") + words;
    }
    if (dynamic_cast<const CLI::ValidationError*>(&e)) {
        // "{option}: {what the check found}"
        const std::size_t colon = what.find(": ");
        // The first ": " ends the option's name, so later colons stay in the message:
        // "--cache-size: taille illisible : abc" splits into "--cache-size" and "taille illisible
        // : abc".
        if (colon != std::string_view::npos) {
            // The loose "{} not in {}" has to stay below the range row. Placed first, it would
            // take "Value 12 not in range 1 to 8" as "Value 12" and "range 1 to 8".
            auto found = translate(what.substr(colon + 2), {
                {"File does not exist: {}", "fichier introuvable : {1}"},
                {"File is actually a directory: {}", "c'est un dossier, pas un fichier : {1}"},
                {"Directory does not exist: {}", "dossier introuvable : {1}"},
                {"Directory is actually a file: {}", "c'est un fichier, pas un dossier : {1}"},
                {"Path does not exist: {}", "chemin introuvable : {1}"},
                {"Path already exists: {}", "le chemin existe déjà : {1}"},
                {"Value {} not in range {} to {}", "la valeur {1} n'est pas entre {2} et {3}"},
                {"Value {} could not be converted to {}", "la valeur {1} n'est pas convertible"},
                {"Value {} could not be converted", "la valeur {1} n'est pas convertible"},
                {"Failed parsing {} as a {}", "la valeur {1} n'est pas valide"},
                {"{} not in {}", "la valeur {1} n'est pas parmi {2}"},
                {"taille illisible : {}", "taille illisible : {1}"},
            });
            // When no row fits, control goes on to the general table with the full text, option
            // name included.
            if (found) return std::string(what.substr(0, colon)) + " : " + *found;
        }
    }
    // Rows that begin with a placeholder accept almost any start, so specific ones stand above
    // them. If "{} is required" came first, "A subcommand is required" would come out as "A
    // subcommand est obligatoire".
    auto found = translate(what, {
        {"A subcommand is required", "une commande est obligatoire"},
        {"Requires at least {} subcommands", "au moins {1} commandes sont obligatoires"},
        {"Exactly 1 option from [{}] is required and {} were given", "une seule option parmi [{1}] est permise ({2} données)"},
        {"Exactly 1 option from [{}] is required", "une option parmi [{1}] est obligatoire"},
        {"At least 1 option from [{}] is required", "au moins une option parmi [{1}] est obligatoire"},
        {"Requires at least {} options used and only {}were given from [{}]", "au moins {1} options parmi [{3}] sont obligatoires ({2} données)"},
        {"Requires at most 1 options be given from [{}]", "une seule option parmi [{1}] est permise"},
        {"Requires at most {} options be used and {}were given from [{}]", "au plus {1} options parmi [{3}] sont permises ({2} données)"},
        {"{} is required", "{1} est obligatoire"},
        {"The following argument was not expected: {}", "argument inattendu : {1}"},
        {"The following arguments were not expected: {}", "arguments inattendus : {1}"},
        {"The value {} is not an allowed value for {}", "la valeur {1} n'est pas permise pour {2}"},
        {"Could not convert: {} = {}", "{1} : valeur invalide « {2} »"},
        {"{}: too many inputs for a flag", "{1} : ce drapeau ne prend pas de valeur"},
        {"{}: Should be true/false or a number", "{1} : attend true/false ou un nombre"},
        {"Expected exactly {} arguments to {}, got {}", "{2} attend exactement {1} valeur(s), {3} reçue(s)"},
        {"Expected at least {} arguments to {}, got {}", "{2} attend au moins {1} valeur(s), {3} reçue(s)"},
        {"{}: At least {} required but received {}", "{1} attend au moins {2} valeur(s), {3} reçue(s)"},
        {"{}: At Most {} required but received {}", "{1} attend au plus {2} valeur(s), {3} reçue(s)"},
        {"{}: {} required {} missing", "{1} : valeur manquante"},
        {"{} was given a disallowed flag override", "{1} : valeur non permise pour ce drapeau"},
        {"{}: Too many positional arguments with unlimited expected args", "{1} : trop d'arguments sans limite de nombre"},
        {"{} was not readable (missing?)", "{1} illisible (fichier manquant ?)"},
        {"{} requires {}", "{1} exige {2}"},
        {"{} excludes {}", "{1} exclut {2}"},
    });
    // A message this table does not know (a newer parser) still says what went wrong.
    return found ? *found : "arguments invalides (" + std::string(what) + ")";
}

}  // namespace

void add_jobs_option(CLI::App* app, int& jobs)
{
    // The range check refuses a typed 0, so a jobs value still at 0 after parsing means the option
    // was absent, which is how job_config reads it.
    app->add_option("-j,--jobs", jobs,
                    "modèles ou images traités en même temps (défaut : TESSELBOX_JOBS, sinon " +
                        std::to_string(common::DEFAULT_JOBS) + ")")
        ->type_name("ENTIER")
        ->check(CLI::Range(1, common::MAX_JOBS).description("de 1 à " + std::to_string(common::MAX_JOBS)));
}

void add_cache_options(CLI::App* app, CacheOptions& options)
{
    app->add_flag("--no-cache", options.off,
                  "ni lit ni remplit le cache des téléchargements et des modèles convertis (aussi : TESSELBOX_NO_CACHE=1)");
    app->add_option("--cache-size", options.size,
                    "taille maximale du cache, p. ex. 500M ou 2G (défaut : TESSELBOX_CACHE_SIZE, sinon " +
                        common::size_text(common::DEFAULT_CACHE_LIMIT) + ")")
        ->type_name("TAILLE")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // For the parser, an empty result means the value is accepted. The wording must
                // keep matching the "taille illisible : {}" row in french(), or the user gets the
                // generic "arguments invalides" message instead.
                return common::parse_size(text) ? "" : "taille illisible : " + text + " (p. ex. 500M, 2G)";
            },
            ""));
}

void apply_cache_options(const CacheOptions& options, common::Config& config)
{
    // Only ever switches the cache off; without the flag, a no_cache already set in the
    // configuration is kept.
    if (options.off) config.no_cache = true;
    // When parse_size returns nothing, the configured limit stays. A size of 0 is raised to 1, so
    // the limit set here is never 0.
    if (auto size = common::parse_size(options.size)) config.cache_limit = std::max<std::uint64_t>(*size, 1);
}

int main(int argc, char** argv)
{
    // A long export allocates and frees big buffers on every worker, model after model: with an
    // allocator arena per thread, what is freed stays spread over many arenas and the peak
    // creeps up with the size of the faction. Two arenas keep it flat.
    mallopt(M_ARENA_MAX, 2);
    CLI::App root{"Tesselbox : convertit le contenu Tabletop Simulator en paquets ZIP.", "tesselbox-cli"};
    // Set before the subcommands are added: they copy the help flag, the formatter and the group.
    root.formatter(std::make_shared<FrenchFormatter>());
    root.set_help_flag("-h,--help", "affiche cette aide et quitte");
    root.set_version_flag("--version", std::string("tesselbox-cli ") + TESSELBOX_VERSION, "affiche la version et quitte");
    root.group("Commandes");
    // Makes the parser throw when no command is given, so the code after parsing can count on one
    // having been chosen.
    root.require_subcommand(1);
    // This and the registry below are captured by reference in the commands' callables, so both
    // must stay alive until the chosen one has run.
    const common::Config config = common::read_config();
    common::use_memory_budget(config);
    const sources::Registry registry(config);
    std::vector<Command> commands = {
        add_sources_command(root, registry),
        add_factions_command(root, registry),
        add_models_command(root, config, registry),
        add_environment_command(root, config),
        add_maps_command(root, config),
        add_mapping_command(root),
        add_catalogue_command(root, config),
        add_cache_command(root, config),
    };
    try {
        // Fills the argument structs that the callables share; no command's work starts until
        // parsing has succeeded.
        root.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are subclasses of ParseError, so their handlers must come
        // before the general one, which would report them as errors with status 2. Here exit
        // prints the text and gives the status for a normal end.
        return root.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return root.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return root.exit(e);
    } catch (const CLI::ParseError& e) {
        // Usage of the subcommand that was being parsed, else of the whole program.
        const CLI::App* shown = &root;
        // A command counts as parsed once the parser has entered it, even if its arguments then
        // fail, which is what lets its own usage be shown.
        for (const auto& c : commands)
            if (c.app->parsed()) shown = c.app;
        // A subcommand needs the program's name passed as a prefix so that its usage line shows
        // the full command; the root already carries that name.
        std::cerr << (shown == &root ? root.help("", CLI::AppFormatMode::Normal)
                                     : shown->help(root.get_name(), CLI::AppFormatMode::Normal));
        std::cerr << "erreur : " << french(e, *shown) << "\n";
        return 2;
    }
    for (const auto& c : commands) {
        if (!c.app->parsed()) continue;
        try {
            // Hands back the job's status, 0 or 1, as the process's own.
            return c.run();
        } catch (const UsageError& e) {
            // run_job catches every std::exception, UsageError included, and returns 1. A command
            // must therefore throw it before entering run_job for it to arrive here and give
            // status 2.
            std::cerr << c.app->help(root.get_name(), CLI::AppFormatMode::Normal) << "erreur : " << e.what() << "\n";
            return 2;
        }
    }
    // Reached only if no command is marked as parsed, and treated as an argument error.
    return 2;
}
