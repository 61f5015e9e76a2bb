// Images too big to be decoded whole, decoded for the browser's display: a 16384² interlaced
// PNG reduced from its last pass, a 16383² lossy WebP scaled by libwebp as it decodes. Each is
// decoded in a process of its own, so that the peak memory given is that decoding's alone (the
// file's bytes included); the images are made by another. Usage: bench_image_display [WORK_FOLDER]
#include <chrono>
#include <cstdio>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"
#include "common/common.h"
#include "package/package.h"
#include "support/big_images.h"

namespace {

// Runs `work` in a child process and waits for it; false when it failed.
bool in_child(const std::function<int()>& work)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int status = work();
        std::fflush(stdout);
        _exit(status);
    }
    int status = 0;  // of the child
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void save(const bench::fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

int main(int argc, char** argv)
{
    const std::string work = bench::work_folder_argument(argc, argv, "usage : bench_image_display [DOSSIER]\n");
    const common::TempFolder temp("tesselbox_bench_", common::read_config());
    const bench::fs::path dir = work.empty() ? temp.dir : bench::fs::path(work);
    const bench::fs::path png = dir / "interlaced.png", webp = dir / "lossy.webp";
    const bool made = in_child([&] {
        const std::uint8_t palette[4][3] = {{200, 40, 40}, {40, 40, 200}, {40, 180, 40}, {230, 230, 230}};
        save(png, testing_support::interlaced_png(16384, 16384, [](std::uint32_t y, std::vector<std::uint8_t>& row) {
            std::fill(row.begin(), row.begin() + 8192, std::uint8_t((y / 16) % 2 ? 2 : 0));
            std::fill(row.begin() + 8192, row.end(), std::uint8_t((y / 16) % 2 ? 3 : 1));
        }, palette));
        save(webp, testing_support::lossy_webp(16383, 16383, [](int x, int y) { return std::uint8_t(60 + (x / 4096 + y / 4096) * 20); }));
        return 0;
    });
    if (!made) {
        std::fprintf(stderr, "images non créées\n");
        return 1;
    }
    for (const bench::fs::path& file : {png, webp}) {
        in_child([&] {
            std::ifstream in(file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const package::ImageHead head = package::image_head(bytes);
            const auto t = std::chrono::steady_clock::now();
            const package::Pixels p = file == png ? package::png_scaled(bytes, 2048) : package::webp_scaled(bytes, 2048, 2048);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
            rusage u{};
            getrusage(RUSAGE_SELF, &u);
            std::printf("%-16s %5u × %5u (%s, décodée entière : %s) → %u × %u : %7.0f ms, mémoire de pointe %ld Mo\n",
                        file.filename().c_str(), head.width, head.height, common::size_text(bytes.size()).c_str(),
                        common::size_text(std::uint64_t(head.width) * head.height * 4).c_str(), p.width, p.height, ms,
                        u.ru_maxrss / 1024);
            return 0;
        });
    }
    return 0;
}
