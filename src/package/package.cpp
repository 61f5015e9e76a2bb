// The ZIP side of reading a package: its entries (only regular ones are ever read), its
// manifest turned into typed rows, the heads of its GLB files.
#include "package/package.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace package {

namespace {

using common::json;
using common::parse_json;

// Lets unique_ptr release the archive on every way out, including the exceptions thrown while a
// package is being read.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }  // read-only: nothing to write back
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

// An entry's handle belongs to its archive, so it has to go first: read_from keeps it in a local,
// destroyed before the caller's Zip.
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// libzip's failures in our words.
std::string zip_text(int code, int system)
{
    // The system code only matters for the input/output failures, where errno says why; the other
    // cases ignore it. A code not listed still gets a message, with its number.
    switch (code) {
    case ZIP_ER_NOZIP: return "ce n'est pas un fichier ZIP";
    case ZIP_ER_INCONS: return "ZIP incohérent : son répertoire ne correspond pas à son contenu";
    case ZIP_ER_CRC: return "somme de contrôle fausse, données abîmées";
    case ZIP_ER_COMPNOTSUPP: return "méthode de compression non prise en charge";
    case ZIP_ER_ENCRNOTSUPP: case ZIP_ER_NOPASSWD: case ZIP_ER_WRONGPASSWD: return "entrée chiffrée, non lue";
    case ZIP_ER_ZLIB: return "données compressées abîmées";
    case ZIP_ER_EOF: return "fichier tronqué";
    case ZIP_ER_MEMORY: return "mémoire insuffisante";
    case ZIP_ER_READ: case ZIP_ER_SEEK: case ZIP_ER_OPEN:
        return "lecture impossible" + (system ? " : " + common::errno_text(system) : std::string());
    default: return "ZIP endommagé (code " + std::to_string(code) + ")";
    }
}

std::string zip_text(zip_error_t* e) { return zip_text(zip_error_code_zip(e), zip_error_code_system(e)); }

// Built here but thrown by the caller, so that each `throw` stays visible where the reading stops.
// Only the file name is shown, not its folder.
std::runtime_error damaged(const fs::path& path, const std::string& why)
{
    return std::runtime_error("Paquet illisible (" + path.filename().string() + ") : " + why);
}

Zip open_zip(const fs::path& path)
{
    // With an error_code, a path that cannot be examined gives false instead of a filesystem
    // exception, and so ends in one of these two messages.
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error("Fichier introuvable : " + path.string());
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error("Ce n'est pas un fichier : " + path.string());
    // Opened without waiting and checked once open: a pipe or device put in the file's place
    // meanwhile is refused, never waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Impossible de lire " + path.string() + " : " + common::errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("Ce n'est pas un fichier : " + path.string());
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int err = 0;
    // On success the archive owns the descriptor and closes it when discarded; on failure it is
    // still ours, hence the close below. ZIP_CHECKCONS makes libzip compare the directory with the
    // entries' own headers and refuse a mismatch.
    zip_t* z = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) {
        ::close(fd);
        if (err == ZIP_ER_NOZIP) throw damaged(path, "ce n'est pas un fichier ZIP");
        if (err == ZIP_ER_OPEN || err == ZIP_ER_READ)
            throw std::runtime_error("Impossible de lire " + path.string() + " : " + common::errno_text(errno));
        throw damaged(path, zip_text(err, 0));
    }
    return Zip(z);
}

// A plain file: an entry stored as a link, a device, a pipe or a folder is never read.
bool regular(zip_t* z, zip_uint64_t i, const char* name)
{
    // ZIP has no separate folder type: a folder is an entry whose name ends in a slash.
    const std::size_t n = std::strlen(name);
    if (n == 0 || name[n - 1] == '/') return false;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attributes) != 0) return false;
    // Only Unix attributes carry a file mode; for another system there is nothing more to test,
    // and the name alone decides.
    if (opsys != ZIP_OPSYS_UNIX) return true;
    // The Unix mode sits in the upper 16 bits. 0x81A40000 gives 0100644, a regular file;
    // 0xA1FF0000 gives 0120777, a symbolic link, which is refused.
    const mode_t mode = mode_t(attributes >> 16);
    // A mode without type bits, permissions alone for instance, counts as a plain file.
    return (mode & S_IFMT) == 0 || S_ISREG(mode);
}

// Reads at most `limit` bytes of an entry; `whole` demands the entry end within them.
std::string read_from(zip_t* z, const fs::path& path, const std::string& name, std::uint64_t limit, bool whole)
{
    zip_stat_t st;
    // No flags: the name must match exactly, case and folders included.
    const zip_int64_t i = zip_name_locate(z, name.c_str(), 0);
    if (i < 0 || zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0) throw damaged(path, "entrée absente : " + name);
    if (!regular(z, zip_uint64_t(i), name.c_str()))
        throw damaged(path, "l'entrée " + name + " n'est pas un fichier ordinaire (lien, dossier ou fichier spécial), elle n'est pas lue");
    // Refused on the declared size, before anything is decompressed. A partial read skips this
    // test, since it stops at `limit` anyway.
    if (whole && st.size > limit)
        throw std::runtime_error("Entrée trop grande pour être lue (" + name + ", " + common::size_text(st.size) + ")");
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, zip_uint64_t(i), 0));
    if (!f) throw damaged(path, "entrée illisible : " + name + " (" + zip_text(zip_get_error(z)) + ")");
    // Read in pieces: the size the directory declares is believed only as far as bytes come.
    const std::uint64_t want = std::min<std::uint64_t>(st.size, limit);
    std::string data;
    std::size_t got = 0;
    // The buffer grows only once it is full: 1 MiB first, then double, never past `want`. A 5 MiB
    // entry goes through 1, 2, 4 and 5 MiB, while one that declares 1 GiB but holds little costs
    // little memory.
    while (got < want) {
        if (got == data.size())
            data.resize(std::size_t(std::min<std::uint64_t>(want, std::max<std::uint64_t>(2 * got, 1 << 20))));
        const zip_int64_t n = zip_fread(f.get(), data.data() + got, data.size() - got);
        if (n < 0) throw damaged(path, "entrée endommagée : " + name + " (" + zip_text(zip_file_get_error(f.get())) + ")");
        // The data ended before the declared size. A whole read is refused just below; a partial
        // one returns what came.
        if (n == 0) break;
        got += std::size_t(n);
    }
    if (whole && got != st.size) throw damaged(path, "entrée tronquée : " + name);
    // After an early end the buffer is longer than what was read; the cut removes the zero bytes
    // of its unused tail.
    data.resize(got);
    return data;
}

// The GLB's first bytes up to its binary chunk's header, which is all its facts need.
std::string glb_head(zip_t* z, const fs::path& path, const Entry& e)
{
    // 20 bytes are the GLB header (12) and the JSON chunk's header (8), enough to learn how long
    // the JSON is.
    std::string head = read_from(z, path, e.name, 20, false);
    const std::uint64_t need = glb_head_size(head, e.size);
    // Also the way out for bytes that are no GLB: the size needed is then 0, and glb_facts gets
    // these 20 bytes to judge.
    if (need <= head.size()) return head;
    // Read again from the entry's start, so the result includes the first 20 bytes. The cap leaves
    // room for the largest JSON allowed and the 8-byte header of the binary chunk.
    return read_from(z, path, e.name, std::min<std::uint64_t>(need, 20 + MAX_GLB_JSON + 8), false);
}

}  // namespace

std::string read_entry(const fs::path& zip, const std::string& name, std::uint64_t limit)
{
    // The archive is opened anew for each call and closed on return; nothing is kept from
    // read_package, so the file may have changed or gone since the list was made.
    Zip z = open_zip(zip);
    return read_from(z.get(), zip, name, limit, true);
}

Package read_package(const fs::path& path)
{
    Zip z = open_zip(path);
    Package pkg;
    pkg.path = path;
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z.get(), zip_uint64_t(i), 0, &st) != 0 || !st.name) continue;
        // Irregular entries are listed too, flagged as such; it is read_from that refuses to read
        // them.
        pkg.entries.push_back({st.name, st.size, regular(z.get(), zip_uint64_t(i), st.name)});
    }
    std::map<std::string, std::size_t> by_name;
    // emplace keeps the first of several entries with the same name. The map holds positions and
    // `find` returns pointers into pkg.entries, so that vector must not grow from here on.
    for (std::size_t i = 0; i < pkg.entries.size(); ++i) by_name.emplace(pkg.entries[i].name, i);
    auto find = [&](const std::string& name) -> const Entry* {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : &pkg.entries[it->second];
    };
    if (!find("manifest.json"))
        throw std::runtime_error("Ce ZIP n'est pas un paquet Tesselbox : il n'a pas de manifest.json (" +
                                 path.filename().string() + ").");
    json m;
    try {
        m = parse_json(read_from(z.get(), path, "manifest.json", MAX_MANIFEST, true));
    } catch (const std::exception& e) {
        throw damaged(path, std::string("manifest.json n'est pas un JSON valide (") + e.what() + ")");
    }
    if (!m.is_object()) throw damaged(path, "manifest.json n'est pas un objet JSON");

    const std::optional<common::Manifest> manifest_read = common::read_manifest(m);
    if (!manifest_read)
        throw std::runtime_error("Ce ZIP n'est pas un paquet Tesselbox reconnu : son manifest.json ne décrit ni "
                                 "une faction, ni des maps, ni un environnement (" +
                                 path.filename().string() + ").");
    const common::Manifest& manifest = *manifest_read;
    pkg.kind = manifest.kind;

    // Each GLB's head is read once, however many models name it, and all heads together at
    // most MAX_HEADS bytes: a manifest naming one entry a million times, or a thousand entries
    // of 64 MiB JSON each, is listed without being read through. A GLB that is not a regular
    // entry, or whose head cannot be read, is listed with why.
    struct Head {
        GlbFacts facts;
        Footprint footprint;
    };
    // A std::map because head_of returns references to its values, which stay valid when more
    // heads are added.
    std::map<std::string, Head> heads;
    std::uint64_t head_bytes = 0;
    auto head_of = [&](const Entry& en) -> const Head& {
        auto it = heads.find(en.name);
        if (it != heads.end()) return it->second;
        Head h;
        try {
            // Tested before the read: the head that crosses the limit is still examined, and the
            // next new one is listed with this message instead.
            if (head_bytes > MAX_HEADS) {
                h.facts.problem = "GLB non examiné : les en-têtes des GLB du paquet dépassent " + common::size_text(MAX_HEADS);
            } else {
                const std::string bytes = glb_head(z.get(), path, en);
                head_bytes += bytes.size();
                h.facts = glb_facts(bytes, en.size);
                if (h.facts.ok && pkg.kind == Kind::map_bundle) h.footprint = glb_footprint(bytes, en.size);
            }
        } catch (const std::exception& ex) {
            // One bad GLB spoils only its own row. The failure is stored like a success, so other
            // models naming the same entry get the same reason without another read.
            h.facts.problem = ex.what();
        }
        return heads.emplace(en.name, std::move(h)).first->second;
    };
    auto model_row = [&](const common::ModelEntry& e, Status status) {
        ModelRow r;
        r.glb = e.glb;
        r.label = e.nickname.empty() ? r.glb : e.nickname;
        r.status = status;
        // A model without a GLB name, or whose file the ZIP lacks, keeps its row with an empty
        // entry, size 0 and facts not ok.
        if (const Entry* en = r.glb.empty() ? nullptr : find("models/" + r.glb)) {
            r.entry = en->name;
            r.size = en->size;
            r.facts = head_of(*en).facts;
        }
        return r;
    };
    auto skipped = [&](const common::SkipRecord& s) {
        ModelRow r;
        r.label = s.nickname;
        r.status = Status::skipped;
        r.stage = s.stage;
        r.error = s.error;
        return r;
    };

    if (pkg.kind == Kind::environment) {
        pkg.title = "Environment";
        for (const ImageKind kind : {ImageKind::skybox, ImageKind::mat})
            for (const common::EnvironmentImage& e :
                 kind == ImageKind::skybox ? manifest.environment.skyboxes : manifest.environment.mats) {
                // An image the manifest names but the ZIP lacks is still listed, with size 0.
                ImageRow r{kind, e.file, e.name, e.source_url, 0};
                if (const Entry* en = find(r.entry)) r.size = en->size;
                pkg.images.push_back(std::move(r));
            }
    } else if (pkg.kind == Kind::map_bundle) {
        pkg.title = manifest.maps.source;
        for (const common::TerrainModel& t : manifest.maps.models) {
            ModelRow r = model_row(t.entry, t.entry.textured ? Status::converted : Status::untextured);
            // A non-empty r.entry came from `find`, so the pointer cannot be null here, and
            // head_of answers from its cache without reading again.
            if (!r.entry.empty() && r.facts.ok) pkg.footprints.emplace_back(r.glb, head_of(*find(r.entry)).footprint);
            pkg.models.push_back(std::move(r));
        }
        for (const common::SkipRecord& s : manifest.maps.skipped) pkg.models.push_back(skipped(s));
        for (const common::BundleMap& map : manifest.maps.maps) {
            MapRow r;
            r.name = map.name;
            r.style = map.style;
            r.mat = map.mat.value_or("");
            r.table_x = map.table_x;
            r.table_z = map.table_z;
            for (const common::MapPiece& p : map.pieces) {
                // Filled by position: these values must follow the order of Piece's fields.
                // Swapping two of the doubles would still compile and misplace every piece.
                Piece pc{p.glb, p.terrain_type, p.nickname, p.x, p.y, p.z, p.rotation, p.scale, p.scale_y, p.scale_z};
                // A linear search in a vector keeps the types in order of first appearance, which
                // a map would sort: rock, tree, rock gives (rock, 2), (tree, 1).
                auto it = std::find_if(r.terrains.begin(), r.terrains.end(), [&](auto& t) { return t.first == pc.terrain; });
                if (it == r.terrains.end()) r.terrains.emplace_back(pc.terrain, 1);
                else ++it->second;
                // Moved only now, because the search and the count above still read pc.terrain.
                r.pieces.push_back(std::move(pc));
            }
            pkg.maps.push_back(std::move(r));
        }
    } else {
        const common::FactionManifest& f = manifest.faction;
        // Older packages name the faction only by its file-safe label.
        pkg.title = f.faction_name.empty() ? f.faction : f.faction_name;
        // Untextured entries name their GLB: the model keeps its place, with the reason.
        std::map<std::string, common::UntexturedReason> reasons;
        for (const common::UntexturedRecord& u : f.untextured) reasons[u.glb] = u.reason;
        for (const common::ModelEntry& e : f.models) {
            auto it = reasons.find(e.glb);
            // Either sign is enough: a record in the untextured list or the model's own flag. With
            // the flag alone, the row's reason stays `unknown`.
            const bool untextured = it != reasons.end() || !e.textured;
            ModelRow r = model_row(e, untextured ? Status::untextured : Status::converted);
            if (it != reasons.end()) r.reason = it->second;
            r.missing_parts = e.missing_parts;
            pkg.models.push_back(std::move(r));
        }
        for (const common::SkipRecord& s : f.skipped) pkg.models.push_back(skipped(s));
        // Kept apart from the rows so that a mapping present but empty can be told from no mapping
        // at all.
        pkg.has_mapping = f.mapping.has_value();
        if (f.mapping)
            for (const common::MappingEntry& u : *f.mapping)
                pkg.mapping.push_back({u.unit, u.model.value_or(""), u.confidence, u.all_models.size()});
    }
    return pkg;
}

}  // namespace package
