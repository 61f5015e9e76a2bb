#include <cstdlib>
#include <ctime>
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/common.h"
#include "support/support.h"

using namespace testing_support;

TEST(ZipWriter, EntriesInOrderDeflatedAndReplacing)
{
    TempDir dir;
    spit(dir / "out.zip", "old content");
    spit(dir / "model.glb", std::string(1000, 'g'));
    {
        common::ZipWriter zip(dir / "out.zip");
        zip.add_bytes("manifest.json", "{}");
        zip.add_file("models/model.glb", dir / "model.glb");
        zip.add_bytes("empty.txt", "");
        zip.close();
    }
    auto entries = read_zip(dir / "out.zip");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "manifest.json");
    EXPECT_EQ(entries[0].data, "{}");
    EXPECT_EQ(entries[1].name, "models/model.glb");
    EXPECT_EQ(entries[1].data, std::string(1000, 'g'));
    EXPECT_EQ(entries[2].name, "empty.txt");
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, 8) << e.name;                  // deflate
        EXPECT_EQ(e.mode, 0100644u) << std::oct << e.name;  // a plain file, rw-r--r--
    }
}

TEST(ZipWriter, FailureLeavesOlderFileAndNamesThePath)
{
    TempDir dir;
    spit(dir / "out.zip", "old content");
    {
        common::ZipWriter zip(dir / "out.zip");
        zip.add_bytes("manifest.json", "{}");
        // destroyed without close(): abandoned
    }
    EXPECT_EQ(slurp(dir / "out.zip"), "old content");

    // A file gone before the archive is closed: the close fails and the older file stays.
    spit(dir / "gone.glb", "glb");
    try {
        common::ZipWriter zip(dir / "out.zip");
        zip.add_file("models/gone.glb", dir / "gone.glb");
        fs::remove(dir / "gone.glb");
        zip.close();
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("out.zip"), std::string::npos) << e.what();
    }
    EXPECT_EQ(slurp(dir / "out.zip"), "old content");

    try {
        common::ZipWriter zip(dir / "missing" / "out.zip");
        zip.add_bytes("manifest.json", "{}");
        zip.close();
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing/out.zip"), std::string::npos) << e.what();
    }
}

// Another user who can write to the output folder plants names the writer may use: a link to
// a victim file and world-writable files under the part file names of this process and of the
// final ZIP. Nothing is written through them, and the ZIP's mode comes from the umask alone.
// Leftovers of a dead process are swept, links unlinked (not followed); a folder or a FIFO
// under such a name is not a leftover.
TEST(ZipWriter, PartFileIgnoresWhatOthersPlantedAndSweepFollowsNoLink)
{
    TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    chmod(shared.c_str(), 0777);
    const fs::path victim = dir / "victim.txt", other_victim = dir / "other.txt";
    spit(victim, "precious");
    spit(other_victim, "precious too");
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string me = ".out.zip.part-" + std::to_string(getpid()), gone = ".out.zip.part-" + std::to_string(dead);
    fs::create_symlink(victim, shared / me);
    fs::create_symlink(victim, shared / (me + ".AAAAAA"));
    fs::create_symlink(other_victim, shared / gone);
    spit(shared / (gone + ".abc123"), "left by a killed run");
    fs::create_directory(shared / (gone + ".dir123"));
    mkfifo((shared / (gone + ".fifo12")).c_str(), 0600);

    struct Case {
        mode_t umask;
        unsigned mode;
    } cases[] = {{022, 0644}, {077, 0600}, {002, 0664}};
    for (const Case& c : cases) {
        spit(shared / "out.zip", "planted");
        chmod((shared / "out.zip").c_str(), 0666);
        const mode_t old = umask(c.umask);
        {
            common::ZipWriter zip(shared / "out.zip");
            zip.add_bytes("manifest.json", "{}");
            zip.close();
        }
        umask(old);
        struct stat st {};
        ASSERT_EQ(lstat((shared / "out.zip").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.umask;
        EXPECT_EQ(read_zip(shared / "out.zip").size(), 1u);
    }
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(other_victim), "precious too");
    EXPECT_TRUE(fs::is_symlink(shared / me));  // this process's own name: not a leftover
    EXPECT_TRUE(fs::is_symlink(shared / (me + ".AAAAAA")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / gone)));
    EXPECT_FALSE(fs::exists(shared / (gone + ".abc123")));
    EXPECT_TRUE(fs::is_directory(shared / (gone + ".dir123")));
    EXPECT_TRUE(fs::is_fifo(shared / (gone + ".fifo12")));
    // Nothing else is left beside the ZIP.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(shared)) ++entries;
    EXPECT_EQ(entries, 5u);
}

TEST(Files, TempDirHonoursTmpdirAndDataDirSetting)
{
    TempDir dir;
    common::Config config;
    config.temp_dir = dir.path;
    auto made = common::make_temp_dir(config);
    EXPECT_EQ(made.parent_path(), dir.path);
    EXPECT_EQ(made.filename().string().rfind("tts_", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(made));

    config.data_dir = "/some/where";
    EXPECT_EQ(common::data_dir(config), "/some/where");
}

TEST(Files, ReadAndWriteFailuresNameTheFileInFrench)
{
    TempDir dir;
    spit(dir / "bad.json", "{\"nom\": \"été\",\n  \"é\": x}");
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { common::read_file(dir / "nope.json"); },
         "Lecture impossible de " + (dir / "nope.json").string() + " : fichier ou dossier introuvable"},
        {[&] { common::write_file(dir / "no" / "x.txt", "x"); },
         "Écriture impossible de " + (dir / "no" / "x.txt").string() + " : fichier ou dossier introuvable"},
        {[&] { common::write_file("/dev/full", "x"); }, "Écriture impossible de /dev/full : plus de place sur le disque"},
        // Line and column of the character where reading stopped, counted in characters.
        {[&] { common::read_json_file(dir / "bad.json"); },
         "Fichier JSON illisible : ligne 2, colonne 8 (" + (dir / "bad.json").string() + ")"},
        {[&] { common::parse_json("[1,\n2,,]"); }, "JSON illisible : ligne 2, colonne 3"},
        {[&] {
             common::ZipWriter zip(dir / "missing" / "out.zip");
             zip.close();
         },
         "Écriture du ZIP " + (dir / "missing" / "out.zip").string() + " impossible : fichier ou dossier introuvable"},
    };
    for (const auto& [fail, message] : cases) {
        try {
            fail();
            ADD_FAILURE() << "no failure: " << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    EXPECT_EQ(common::errno_text(EACCES), "permission refusée");
    EXPECT_EQ(common::errno_text(EROFS), "système de fichiers en lecture seule");
    EXPECT_EQ(common::errno_text(std::make_error_code(std::errc::no_space_on_device)), "plus de place sur le disque");
}

// Every way in: bytes, a file compressed at close, a stream deflated ahead and kept in memory
// or spooled to a file. Each comes back whole (size and CRC checked by the reader); the big
// payloads span several independently deflated pieces, the last one partial.
TEST(ZipWriter, EveryWayInReadsBackWhole)
{
    TempDir dir;
    std::string random((5 << 19) + 17, '\0');
    std::uint32_t x = 12345;
    for (char& c : random) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    std::string repetitive;
    while (repetitive.size() < (3u << 20)) repetitive += "v 1.000000 2.000000 3.000000\n";
    const std::pair<const char*, std::string> payloads[] = {{"empty", ""}, {"text", "{\"a\": 1}"},
                                                            {"repetitive", repetitive}, {"random", random}};
    std::vector<std::pair<std::string, std::string>> expected;
    {
        common::Spool in_memory("tesselbox_test_", plain_config()), to_disk("tesselbox_test_", plain_config(), 0);
        common::ZipWriter zip(dir / "out.zip");
        for (const auto& [what, data] : payloads) {
            const std::string name = what;
            spit(dir / (name + ".src"), data);
            zip.add_bytes(name + "/bytes", data);
            zip.add_file(name + "/file", dir / (name + ".src"));
            common::Deflated kept = common::deflate(data);
            in_memory.keep(kept, name);
            EXPECT_TRUE(kept.file.empty());
            zip.add_deflated(name + "/memory", std::move(kept));
            common::Deflated spooled = common::deflate_file(dir / (name + ".src"));
            to_disk.keep(spooled, name);
            EXPECT_TRUE(spooled.data.empty());
            EXPECT_EQ(spooled.comp_size, fs::file_size(to_disk.folder.dir / name));
            zip.add_deflated(name + "/spooled", std::move(spooled));
            for (const char* way : {"/bytes", "/file", "/memory", "/spooled"}) expected.emplace_back(name + way, data);
        }
        zip.close();
    }
    auto entries = read_zip(dir / "out.zip");
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].first);
        EXPECT_TRUE(entries[i].data == expected[i].second) << entries[i].name;
        EXPECT_EQ(entries[i].method, 8) << entries[i].name;
    }
    EXPECT_LT(fs::file_size(dir / "out.zip"), 4 * (random.size() + 200 * 1024));  // the repetitive text shrank
}

// The same entries give the same archive, byte for byte, whatever the time and the zone it is
// written in (a ZIP date is local time): every entry is dated 2010-01-01 00:00.
TEST(ZipWriter, SameEntriesSameBytesWhenAndWhereverWritten)
{
    TempDir dir;
    spit(dir / "model.glb", std::string(5000, 'g'));
    const char* zone = std::getenv("TZ");
    const std::string saved = zone ? zone : "";
    for (const char* tz : {"UTC0", "KIRI-14", "HAST10"}) {  // UTC, UTC+14, UTC-10: three dates at once
        ::setenv("TZ", tz, 1);
        ::tzset();
        common::ZipWriter zip(dir / (std::string(tz) + ".zip"));
        zip.add_bytes("manifest.json", "{}");
        zip.add_file("models/model.glb", dir / "model.glb");
        zip.add_deflated("models/again.glb", common::deflate(std::string(5000, 'g')));
        zip.close();
    }
    zone ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
    const std::string bytes = slurp(dir / "UTC0.zip");
    EXPECT_TRUE(slurp(dir / "KIRI-14.zip") == bytes);
    EXPECT_TRUE(slurp(dir / "HAST10.zip") == bytes);
    // The first local header's time and date (DOS format, little-endian): 00:00:00, 2010-01-01.
    ASSERT_GT(bytes.size(), 14u);
    EXPECT_EQ(bytes.substr(10, 4), std::string("\x00\x00\x21\x3c", 4));
}

// The spool keeps entries in memory while they fit in its budget together, the others in
// files; a spool that cannot write says which file.
TEST(ZipWriter, SpoolKeepsWhatFitsItsBudgetInMemory)
{
    std::string noise(60, '\0');
    std::uint32_t x = 7;
    for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    common::Spool spool("tesselbox_test_", plain_config(), 100);
    common::Deflated a = common::deflate(noise), b = common::deflate(noise), c = common::deflate("");
    ASSERT_GT(a.comp_size, 50u);
    spool.keep(a, "a");
    spool.keep(b, "b");
    spool.keep(c, "c");
    EXPECT_TRUE(a.file.empty());
    EXPECT_TRUE(b.data.empty());
    EXPECT_EQ(fs::file_size(b.file), b.comp_size);
    EXPECT_TRUE(c.file.empty());

    fs::remove_all(spool.folder.dir);
    common::Deflated d = common::deflate(noise);
    try {
        spool.keep(d, "d");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(spool.folder.dir.string()), std::string::npos) << e.what();
    }
}
