// Times the previews of one collection folder (ThumbnailUtil::GenerateByCollection with the Linux
// generator, which renders in its helper processes) against vipsthumbnail and ImageMagick's
// convert on the same files, side by side in the same run. The images are made here first,
// photo-like (Perlin noise at two scales, grain in the JPEGs), and that is not timed. Then the
// archive of a folder of 2,000 files, all previewed once, asked again after one new photo came in.
// Usage: bench_thumbnails [rounds] [files]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ThumbnailUtilsLinux.h"
#include "store/AccountSession.h"
#include "transfer/ThumbnailArchives.h"
#include "transfer/ThumbnailUtil.h"
#include "transfer/WorkQueue.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "bench_thumbnails: %s %s\n", what.c_str(), vips_error_buffer());
    std::exit(1);
}

struct Unref {
    void operator()(VipsImage* p) const { g_object_unref(p); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// The output of one libvips call, make(&out).
template <typename Make>
Image Take(const char* what, Make make) {
    VipsImage* out = nullptr;
    if (make(&out) != 0) Die(what);
    return Image(out);
}

// A photo-like sRGB texture in memory, every image is cut from it: per band, Perlin noise at a
// coarse scale (shapes) and a fine one (detail), plus film grain when grain.
Image Texture(int width, int height, bool grain) {
    std::vector<Image> bands;
    for (int b = 0; b < 3; ++b) {
        Image coarse = Take("perlin", [&](VipsImage** out) {
            return vips_perlin(out, width, height, "cell_size", 420, "seed", 11 + b, nullptr);
        });
        Image fine = Take("perlin", [&](VipsImage** out) {
            return vips_perlin(out, width, height, "cell_size", 40, "seed", 23 + b, nullptr);
        });
        Image c = Take("linear", [&](VipsImage** out) { return vips_linear1(coarse.get(), out, 110.0, 128.0, nullptr); });
        Image f = Take("linear", [&](VipsImage** out) { return vips_linear1(fine.get(), out, 35.0, 0.0, nullptr); });
        Image sum = Take("add", [&](VipsImage** out) { return vips_add(c.get(), f.get(), out, nullptr); });
        if (grain) {
            Image noise = Take("gaussnoise", [&](VipsImage** out) {
                return vips_gaussnoise(out, width, height, "sigma", 6.0, "mean", 0.0, "seed", 31 + b, nullptr);
            });
            sum = Take("add", [&](VipsImage** out) { return vips_add(sum.get(), noise.get(), out, nullptr); });
        }
        bands.push_back(Take("cast", [&](VipsImage** out) { return vips_cast_uchar(sum.get(), out, nullptr); }));
    }
    VipsImage* in[3] = {bands[0].get(), bands[1].get(), bands[2].get()};
    Image joined = Take("bandjoin", [&](VipsImage** out) { return vips_bandjoin(in, out, 3, nullptr); });
    Image srgb = Take("copy", [&](VipsImage** out) {
        return vips_copy(joined.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    });
    Image memory(vips_image_copy_memory(srgb.get()));
    if (!memory) Die("copy_memory");
    return memory;
}

// Image i of the folder: a window of the texture at its own place, mirrored every other time,
// with its own colour balance.
void MakeImage(VipsImage* texture, int i, int width, int height, const std::string& path, bool jpeg) {
    const int left = (i * 131) % (vips_image_get_width(texture) - width + 1);
    const int top = (i * 71) % (vips_image_get_height(texture) - height + 1);
    Image window = Take("extract", [&](VipsImage** out) {
        return vips_extract_area(texture, out, left, top, width, height, nullptr);
    });
    // Every fourth image is mirrored, so the windows that overlap do not repeat.
    const VipsDirection direction = (i / 2) % 2 ? VIPS_DIRECTION_HORIZONTAL : VIPS_DIRECTION_VERTICAL;
    Image flipped = Take("flip", [&](VipsImage** out) { return vips_flip(window.get(), out, direction, nullptr); });
    double a[3], b[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = 0.75 + 0.05 * ((i * (k + 3)) % 10);
        b[k] = -25.0 + 5.0 * ((i * (k + 5)) % 11);
    }
    Image tinted = Take("linear", [&](VipsImage** out) { return vips_linear(flipped.get(), out, a, b, 3, nullptr); });
    Image pixels = Take("cast", [&](VipsImage** out) { return vips_cast_uchar(tinted.get(), out, nullptr); });
    const int rc = jpeg ? vips_jpegsave(pixels.get(), path.c_str(), "Q", 85, nullptr)
                        : vips_pngsave(pixels.get(), path.c_str(), nullptr);
    if (rc != 0) Die("saving " + path);
}

// The folder's images: even ones 4000 x 3000 JPEG (a camera photo), odd ones 1920 x 1080 PNG (a
// screenshot), made on every core.
std::vector<std::string> MakeImages(const std::string& dir, int count) {
    Image photo = Texture(4400, 3400, true);
    Image screen = Texture(2400, 1500, false);
    std::vector<std::string> names(size_t(count), "");
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img%04d.%s", i, i % 2 == 0 ? "jpg" : "png");
        names[size_t(i)] = name;
    }
    std::atomic<int> next{0};
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < count;) {
            const bool jpeg = i % 2 == 0;
            MakeImage(jpeg ? photo.get() : screen.get(), i, jpeg ? 4000 : 1920, jpeg ? 3000 : 1080,
                      dir + "/" + names[size_t(i)], jpeg);
        }
        vips_thread_shutdown();
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < std::max(1u, std::thread::hardware_concurrency()); ++t) helpers.emplace_back(work);
    work();
    for (auto& h : helpers) h.join();
    return names;
}

// The first of names found as an executable in PATH, or "".
std::string FindProgram(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    for (const auto& name : names) {
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (size_t start = 0; start <= dirs.size();) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
    }
    return "";
}

// Runs each command as its own process, at most `parallel` at a time, as `xargs -P` does; true
// when every one exits with 0.
bool RunAll(const std::vector<std::vector<std::string>>& commands, int parallel) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    bool ok = true;
    int running = 0;
    size_t next = 0;
    while (next < commands.size() || running > 0) {
        while (running < parallel && next < commands.size()) {
            std::vector<char*> argv;
            for (const auto& a : commands[next]) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            pid_t pid;
            if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) {
                ok = false;
            } else {
                ++running;
            }
            ++next;
        }
        if (running == 0) break;
        int status = 0;
        if (wait(&status) > 0) {
            --running;
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
    return ok;
}

// The previews in dir (a temporary file left behind would start with a dot).
size_t CountPngs(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string()[0] != '.') ++n;
    return n;
}

// Every preview is a PNG within 96 x 96.
bool AllWithin(const std::string& dir, int size) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        VipsImage* header = vips_image_new_from_file(e.path().c_str(), nullptr);
        if (header == nullptr) return false;
        const bool png = vips_foreign_find_load(e.path().c_str()) != nullptr &&
                         std::string(vips_foreign_find_load(e.path().c_str())).find("Png") != std::string::npos;
        const bool within = vips_image_get_width(header) <= size && vips_image_get_height(header) <= size;
        g_object_unref(header);
        if (!png || !within) return false;
    }
    return true;
}

// Seconds from the ask for the archive of a folder of `library` files, every one previewed
// already, to the archive ready, once one new photo is in the folder's listing. The folder's files
// are links to the images made above, each under a name (and so an id) of its own; the new photo
// is a copy of one of them.
double OneNewPhoto(ThumbnailGenerator& generator, const std::string& root, const std::string& dir,
                   const std::vector<std::string>& names, int library) {
    const std::string folder = root + "/library";
    fs::create_directories(folder);
    json children = json::array();
    auto add = [&](const std::string& name) {
        children.push_back({{"fileId", "l" + std::to_string(children.size())}, {"type", "file"},
                            {"name", name}, {"path", folder}});
    };
    for (int i = 0; i < library; ++i) {
        const std::string& from = names[size_t(i) % names.size()];
        const std::string name = "lib" + std::to_string(i) + from.substr(from.rfind('.'));
        fs::create_hard_link(dir + "/" + from, folder + "/" + name);
        add(name);
    }
    AccountSession account(root + "/app/", std::make_shared<Account>("91", "98765", "Bench"));
    fs::create_directories(account.UserDir());
    WorkQueue work(2);
    ThumbnailArchives archives(account.UserDir(), account.Collections(), account.Hosts(), &generator,
                               work);
    auto ask = [&](const std::string& md5) {
        account.Collections().Update("c1", {{"cid", "c1"}, {"fileId", "lib"}, {"path", folder},
                                            {"md5", md5}, {"children", children}});
        std::promise<bool> done;
        archives.Get("c1", "lib", md5, [&](bool ok) { done.set_value(ok); });
        const bool ok = done.get_future().get();
        if (!ok || !fs::exists(archives.ArchivePath("c1", "lib"))) Die("no archive of the library");
    };
    ask("before");  // every file previewed once
    fs::copy_file(dir + "/" + names[0], folder + "/new.jpg");
    add("new.jpg");
    const auto t0 = Clock::now();
    ask("after");
    return Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int count = argc > 2 ? std::max(2, std::atoi(argv[2])) : 500;
    const int sampleEvery = 25;  // ImageMagick takes a sample of the files, its time is scaled up
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    if (VIPS_INIT(argv[0]) != 0) Die("libvips does not start");

    const std::string vipsthumbnail = FindProgram({"vipsthumbnail"});
    // Debian's ImageMagick binary itself: any wrapper named convert earlier in PATH would add its
    // own start-up to every call.
    const std::string convert = FindProgram({"convert-im6.q16", "convert-im6", "convert"});
    if (vipsthumbnail.empty() || convert.empty()) {
        std::fprintf(stderr, "bench_thumbnails: needs vipsthumbnail and ImageMagick's convert (scripts/setup)\n");
        return 1;
    }

    char tmpl[] = "/tmp/qm-bench-thumbnails-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    const std::string root = tmpl;
    const std::string dir = root + "/collection";
    fs::create_directories(dir);
    std::printf("making %d images (half 4000 x 3000 JPEG, half 1920 x 1080 PNG) in %s\n", count, dir.c_str());
    std::fflush(stdout);
    const auto made = Clock::now();
    const std::vector<std::string> names = MakeImages(dir, count);
    uintmax_t bytes = 0;
    for (const auto& n : names) bytes += fs::file_size(dir + "/" + n);
    std::printf("made in %.1f s, %.0f MB\n", Seconds(Clock::now() - made), double(bytes) / 1e6);

    // The collection tree as the node keeps it: the folder and its files.
    json children = json::array();
    for (size_t i = 0; i < names.size(); ++i)
        children.push_back({{"fileId", "f" + std::to_string(i)}, {"type", "file"}, {"name", names[i]}, {"path", dir}});
    const json node = {{"fileId", "root"}, {"type", "folder"}, {"path", dir}, {"children", children}};

    // vipsthumbnail's best time for a folder: one process per core, as `ls | xargs -P$(nproc) -n N`
    // gives, each with an equal share of the files so that its start-up counts once. A single
    // process over all the files takes about twice as long on two cores (libvips decodes one
    // image at a time there, and a JPEG's shrink-on-load decode runs on one thread); smaller
    // batches pay the start-up more often.
    const size_t batch = (names.size() + size_t(cores) - 1) / size_t(cores);
    std::vector<std::vector<std::string>> vipsCommands;
    for (size_t i = 0; i < names.size(); i += batch) {
        std::vector<std::string> cmd = {vipsthumbnail, "--size", "96x96", "-o", root + "/vips/%s.png[strip]"};
        for (size_t k = i; k < std::min(names.size(), i + batch); ++k) cmd.push_back(dir + "/" + names[k]);
        vipsCommands.push_back(std::move(cmd));
    }
    // ImageMagick: one convert per file, as it is used, over every core as well.
    std::vector<std::vector<std::string>> magickCommands;
    for (size_t i = 0; i < names.size(); i += sampleEvery)
        magickCommands.push_back({convert, dir + "/" + names[i], "-thumbnail", "96x96", root + "/magick/" + names[i] + ".png"});
    const double magickScale = double(names.size()) / double(magickCommands.size());

    ThumbnailUtilsLinux::Limits limits;
    limits.helperPath = QM_THUMBNAILER;
    ThumbnailUtilsLinux generator(limits);
    std::vector<double> ours, vips, magick;
    bool ok = true;
    auto runOurs = [&] {
        const std::string dest = root + "/ours";
        const auto t0 = Clock::now();
        const std::string made = ThumbnailUtil::GenerateByCollection(generator, node, "root", dest);
        ours.push_back(Seconds(Clock::now() - t0));
        if (made != dest || CountPngs(dest) != names.size()) {
            std::fprintf(stderr, "ours: %zu of %zu previews\n", CountPngs(dest), names.size());
            ok = false;
        }
    };
    auto runVips = [&] {
        fs::remove_all(root + "/vips");
        fs::create_directories(root + "/vips");
        const auto t0 = Clock::now();
        const bool ran = RunAll(vipsCommands, cores);
        vips.push_back(Seconds(Clock::now() - t0));
        if (!ran || CountPngs(root + "/vips") != names.size()) {
            std::fprintf(stderr, "vipsthumbnail: %zu of %zu previews\n", CountPngs(root + "/vips"), names.size());
            ok = false;
        }
    };
    auto runMagick = [&] {
        fs::remove_all(root + "/magick");
        fs::create_directories(root + "/magick");
        const auto t0 = Clock::now();
        const bool ran = RunAll(magickCommands, cores);
        magick.push_back(Seconds(Clock::now() - t0) * magickScale);
        if (!ran || CountPngs(root + "/magick") != magickCommands.size()) {
            std::fprintf(stderr, "convert: %zu of %zu previews\n", CountPngs(root + "/magick"), magickCommands.size());
            ok = false;
        }
    };

    std::printf("%d rounds on %d cores; ImageMagick on %zu of the files, scaled by %.0f\n", rounds, cores,
                magickCommands.size(), magickScale);
    for (int r = 0; r < rounds; ++r) {
        // The order turns each round, so none of them always runs first or last.
        if (r % 2 == 0) {
            runOurs();
            runVips();
            runMagick();
        } else {
            runMagick();
            runVips();
            runOurs();
        }
        std::printf("round %d: ours %.2f s, vipsthumbnail %.2f s, convert %.2f s (scaled)\n", r + 1, ours.back(),
                    vips.back(), magick.back());
        std::fflush(stdout);
    }
    const int library = 2000;
    std::printf("previewing a folder of %d files\n", library);
    std::fflush(stdout);
    const double oneNew = OneNewPhoto(generator, root, dir, names, library);
    if (!AllWithin(root + "/ours", ThumbnailUtil::mSize)) {
        std::fprintf(stderr, "ours: a preview is not a PNG within %d pixels\n", ThumbnailUtil::mSize);
        ok = false;
    }
    fs::remove_all(root);

    const double o = Median(ours), v = Median(vips), m = Median(magick);
    std::printf("median: ours %.2f s, vipsthumbnail %.2f s, convert %.2f s for %zu files\n", o, v, m, names.size());
    std::printf("one new photo in %d: %.2f s\n", library, oneNew);
    std::printf("thumbnails/vipsthumbnail ratio: %.2f, /imagemagick ratio: %.2f\n", v / o, m / o);
    return ok ? 0 : 1;
}
