/*
 * Runs the file type tables, folder listing, whole-file reads and writes and zip building against
 * real files under a sandbox folder. Most tests build a small tree, call static functions of the
 * store classes and compare the returned JSON, booleans or Error records with what they put on
 * disk. The listing is both a subject and a tool: the write tests use it to show that no temporary
 * file stayed behind. Folder modes and the process's file size limit outlive a single call, so
 * tests that change them put them back before they end.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/Sandbox.h"
#include "foundation/StringUtil.h"
#include "store/FileTypes.h"
#include "store/FileUtil.h"
#include "store/FolderListing.h"
#include "store/ZipArchive.h"

// The base SetUp comes first because dir is built from the inherited root. dir has no trailing
// slash: tests append "/name" to it, and the expected paths and ids depend on that exact spelling.
class FileUtilTest : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        FileTypes::LoadMimes();
        dir = root + "/coll";
        std::filesystem::create_directories(dir);
    }
    // Collects the names one level down. The result is a set, so order and repeats are lost; a
    // test that cares about either has to compare vectors. A null list, or one without "children",
    // gives an empty set.
    static std::set<std::string> names(const json& list) {
        std::set<std::string> out;
        if (list.is_object() && list.contains("children"))
            for (const auto& n : list["children"]) out.insert(n["name"].get<std::string>());
        return out;
    }
    // Looks at direct children only and returns the first match, or nullptr. The pointer leads
    // into the list passed in, so that list has to outlive it; callers therefore keep the listing
    // in a variable unless they use the result within the same expression. The list must have
    // "children".
    static const json* find(const json& list, const std::string& name) {
        for (const auto& n : list["children"])
            if (n["name"] == name) return &n;
        return nullptr;
    }
    std::string dir;
};

TEST_F(FileUtilTest, MimeAndExtensionTables) {
    struct Case {
        const char* ext;
        const char* mime;
    } mimes[] = {{".JPG", ""},
                 {".jpg", "image/jpeg"},
                 {"jpg", "image/jpeg"},
                 {"..png", "image/png"},
                 {"wbmxl", "application/vnd.wap.wbxml"},
                 {"", ""},
                 {".", ""},
                 {"nope", ""}};
    // Leading dots are dropped, however many: "..png" is looked up as "png". Case counts here, so
    // ".JPG" finds nothing although ".jpg" does, and an unknown extension gives an empty string.
    for (const auto& c : mimes) EXPECT_EQ(FileTypes::Mime(c.ext), c.mime) << c.ext;
    // Only the part after the last dot counts, and the dot itself is not returned.
    EXPECT_EQ(FileTypes::Extension("archive.tar.gz"), "gz");
    EXPECT_EQ(FileTypes::Extension("README"), "");
    struct Kind {
        const char* name;
        int kind;
    } kinds[] = {{"Holiday.MP4", 3}, {"notes.PDF", 0}, {"a.jpeg", 1},
                 {"song.mp3", 2},    {"x.docx", 4},    {"noext", 0}};
    // Unlike Mime, this lookup ignores case: "Holiday.MP4" still gives 3. A name without an
    // extension gives 0, the same as "notes.PDF", so 0 does not tell the two apart.
    for (const auto& k : kinds) EXPECT_EQ(FileTypes::MediaKind(k.name), k.kind) << k.name;
}

TEST_F(FileUtilTest, ListingSkipsExcludedEntries) {
    for (const char* f : {".DS_Store", "._photo.jpg", "Thumbs.db", "setup.EXE", "run.sh",
                          "photo.jpg", "report.tmp.txt", ".hidden"})
        write(dir + "/" + f, "x");
    std::filesystem::create_directories(dir + "/App.xcodeproj");
    std::filesystem::create_directories(dir + "/xcodeproj-notes");
    json list = FolderListing::List(dir, true, "+919876543210");
    // A leading dot alone does not exclude a name, since ".hidden" stays while ".DS_Store" and
    // "._photo.jpg" go. Extensions are matched on the last part and without regard to case:
    // "setup.EXE" goes, "report.tmp.txt" stays. Folders are filtered too, but "xcodeproj-notes"
    // merely contains the excluded word and is kept.
    EXPECT_EQ(names(list),
              (std::set<std::string>{"photo.jpg", "report.tmp.txt", ".hidden", "xcodeproj-notes"}));
    const json* photo = find(list, "photo.jpg");
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ((*photo)["mime"], "image/jpeg");
    EXPECT_EQ((*photo)["size"], 1);
    // A file's path is the folder that holds it; a folder's path, checked in a later test,
    // includes its own name.
    EXPECT_EQ((*photo)["path"], dir);
    EXPECT_EQ((*photo)["type"], "file");
    EXPECT_EQ((*photo)["fileId"], StringUtil::Md5("+919876543210" + dir + "/photo.jpg"));
    // The id can be computed again from the node alone, because path and name together give the
    // full path that was hashed.
    EXPECT_EQ((*photo)["fileId"], FolderListing::FileId(*photo, "+919876543210"));
    EXPECT_EQ((*photo)["mtimems"].get<std::string>().size(), 25u);  // ctime text with its line feed
}

TEST_F(FileUtilTest, FoldersIdsAndDigests) {
    std::filesystem::create_directories(dir + "/empty");
    write(dir + "/a.txt", "hello");
    json first = FolderListing::List(dir, true, "+919876543210");
    json again = FolderListing::List(dir, true, "+919876543210");
    // Ids, digests and order have to depend on the disk alone, so an untouched tree lists the same
    // twice.
    EXPECT_EQ(first, again);

    const json* empty = find(first, "empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ((*empty)["children"], json::array());
    EXPECT_EQ((*empty)["path"], dir + "/empty");
    // The digest hashes size and time text joined together. A folder has no size, so the literal
    // word "null" takes its place; a.txt, holding "hello", contributes "5".
    EXPECT_EQ((*empty)["md5"], StringUtil::Md5("null" + (*empty)["mtimems"].get<std::string>()));
    EXPECT_EQ((*empty)["fileId"], StringUtil::Md5("+919876543210" + dir + "/empty"));

    const json* a = find(first, "a.txt");
    EXPECT_EQ((*a)["md5"], StringUtil::Md5("5" + (*a)["mtimems"].get<std::string>()));
    // Touching changes the digest, not the id; renaming changes the id.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    // UTIME_OMIT leaves the access time alone and the second element sets the modification time.
    // The size stays 5, so any change in the digest comes from the time part.
    utimensat(AT_FDCWD, (dir + "/a.txt").c_str(), times, 0);
    json touched = FolderListing::List(dir, true, "+919876543210");
    EXPECT_EQ((*find(touched, "a.txt"))["fileId"], (*a)["fileId"]);
    EXPECT_NE((*find(touched, "a.txt"))["md5"], (*a)["md5"]);
    std::filesystem::rename(dir + "/a.txt", dir + "/b.txt");
    EXPECT_NE((*find(FolderListing::List(dir, true, "+919876543210"), "b.txt"))["fileId"],
              (*a)["fileId"]);

    // Times are each entry's own: a folder's is not that of the contents listed after it.
    write(dir + "/sub/old.txt", "x");
    write(dir + "/sub/new.txt", "y");
    // The folder's time lies between those of its two files, so a time taken from either of them
    // would show. The times are set after both files are written, because creating an entry
    // updates the folder's own modification time.
    const time_t folderTime = 1500000000, oldTime = 1000000000, newTime = 1700000000;
    for (auto [path, t] : {std::pair{dir + "/sub/old.txt", oldTime},
                           {dir + "/sub/new.txt", newTime},
                           {dir + "/sub", folderTime}}) {
        struct timespec when[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, path.c_str(), when, 0);
    }
    // Gives the same text as the listing, closing line feed included. ctime_r needs at least 26
    // bytes and uses local time, so expected and actual text must come from the same time zone.
    auto ctimeOf = [](time_t t) {
        char buf[32];
        return std::string(ctime_r(&t, buf));
    };
    json timed = FolderListing::List(dir, true, "+919876543210");
    const json* sub = find(timed, "sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ((*sub)["mtimems"], ctimeOf(folderTime));
    EXPECT_EQ((*sub)["md5"], StringUtil::Md5("null" + ctimeOf(folderTime)));
    for (auto [name, t] : {std::pair{"old.txt", oldTime}, {"new.txt", newTime}}) {
        const json* file = find(*sub, name);
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ((*file)["mtimems"], ctimeOf(t)) << name;
    }

    // create=false on an empty folder gives null; an unreadable folder gives no entries.
    EXPECT_TRUE(FolderListing::List(dir + "/empty", false, "+919876543210").is_null());
    EXPECT_EQ(FolderListing::List(dir + "/missing", true, "+919876543210")["children"],
              json::array());
}

TEST_F(FileUtilTest, ListingSurvivesLinksLoopsAndUnreadableFolders) {
    std::filesystem::create_directories(dir + "/sub/locked");
    write(dir + "/sub/f.txt", "1");
    std::filesystem::create_directory_symlink(dir, dir + "/sub/loop");  // points back up the tree
    std::filesystem::create_symlink(dir + "/nowhere", dir + "/dangling");  // vanished target
    // The folder is empty, so the expected result is the same for root, who can read it whatever
    // its mode. An unreadable folder still appears by name in its parent.
    chmod((dir + "/sub/locked").c_str(), 0);
    json list = FolderListing::List(dir, true, "+919876543210");
    const json* sub = find(list, "sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(names(*sub), (std::set<std::string>{"f.txt", "locked"}));
    EXPECT_EQ(find(list, "dangling"), nullptr);
    // Whatever removes the tree later needs to be able to open this folder again.
    chmod((dir + "/sub/locked").c_str(), 0755);
}

TEST_F(FileUtilTest, LinksNeverLeadOutOfTheSharedFolder) {
    const std::string outside = root + "/private";
    write(outside + "/secret.txt", "s");
    write(dir + "/a/photo.jpg", "p");
    std::filesystem::create_directory_symlink(dir, dir + "/a/up1");  // two ways back up the tree
    std::filesystem::create_directory_symlink(dir + "/a", dir + "/a/up2");
    std::filesystem::create_symlink(outside + "/secret.txt", dir + "/secret-link.txt");
    std::filesystem::create_directory_symlink(outside, dir + "/private-link");
    std::filesystem::create_directory_symlink("/etc", dir + "/etc-link");
    std::filesystem::create_symlink(dir + "/a/photo.jpg", dir + "/photo-link.jpg");  // inside: kept
    // The target is resolved from dir, where the link lies: dir/a/../../private is root/private.
    // Its text begins with a folder that is inside, so the escape shows only once the dots are
    // resolved.
    std::filesystem::create_symlink("a/../../private/secret.txt", dir + "/relative-escape.txt");
    json list = FolderListing::List(dir, true, "+919876543210");
    EXPECT_EQ(names(list), (std::set<std::string>{"a", "photo-link.jpg"}));
    EXPECT_EQ(names(*find(list, "a")), (std::set<std::string>{"photo.jpg"}));
    // Searches the whole output as text, which also catches a name or path that slipped in at a
    // depth the two checks above do not look at.
    EXPECT_EQ(list.dump().find("secret"), std::string::npos);
}

TEST_F(FileUtilTest, WideTreeKeepsEveryFolderInItsPlace) {
    // Folders on several levels, enough for the listing's threads to hand folders to each other.
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 3; ++c)
                for (int f = 0; f < 3; ++f) {
                    // Makes 4 x 4 x 3 = 48 lowest folders with three files each, 144 files in all,
                    // below 4 + 16 folders on the upper levels.
                    const std::string sub = "/a" + std::to_string(a) + "/b" + std::to_string(b) +
                                            "/c" + std::to_string(c);
                    write(dir + sub + "/f" + std::to_string(f) + ".txt", sub);
                }
    std::filesystem::create_directory_symlink(dir,
                                              dir + "/a0/b0/c0/up");  // back up the tree: left out
    std::filesystem::create_directory_symlink(dir + "/a2/b3/c1",
                                              dir + "/a2/b3/c1/self");  // itself: left out
    std::filesystem::create_directory_symlink(dir + "/a1",
                                              dir + "/a0/b1/side");  // beside it: listed
    const json list = FolderListing::List(dir, true, "+919876543210");
    // If the order of children depended on which thread finished first, two runs could differ
    // here.
    EXPECT_EQ(list, FolderListing::List(dir, true, "+919876543210"));

    // Every folder's node holds its own entries, in the order the folder gives them.
    std::function<void(const json&, const std::string&)> check = [&](const json& node,
                                                                     const std::string& path) {
        std::vector<std::string> onDisk, listed;
        // The iterator's order is unspecified, but stays the same while the folder is unchanged,
        // so listed can be compared with it directly. "up" and "self" are the links expected to be
        // left out, so they are dropped from the disk's side.
        for (const auto& e : std::filesystem::directory_iterator(path))
            if (e.path().filename() != "up" && e.path().filename() != "self")
                onDisk.push_back(e.path().filename().string());
        for (const auto& child : node["children"]) {
            const std::string name = child["name"];
            listed.push_back(name);
            if (child["type"] == "folder") {
                // A linked folder is walked under the link's name, so entries below "side" must
                // carry the path through a0/b1/side and not that of a1.
                EXPECT_EQ(child["path"], path + "/" + name);
                check(child, path + "/" + name);
            } else {
                EXPECT_EQ(child["path"], path);
            }
        }
        EXPECT_EQ(listed, onDisk) << path;
    };
    // The root node is checked like any other; the function recurses from there, which is why it
    // is a std::function that can call itself by name.
    check(list, dir);
}

TEST_F(FileUtilTest, WholeFileReadWriteAndDelete) {
    // Starts with text in it, so the empty result below shows that a read yielding nothing also
    // clears what the caller passed in. An empty file counts as a failed read.
    std::string out = "old";
    write(dir + "/empty.json", "");
    EXPECT_FALSE(FileUtil::FileRead(dir + "/empty.json", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(FileUtil::FileRead(dir + "/missing.json", out));

    std::string big(200000, '\0');
    // Bytes run from 0 to 250 and repeat every 251, which does not divide evenly into power-of-two
    // blocks. A lost, repeated or swapped block would therefore show, as would a read that stops
    // at a zero byte.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    ASSERT_TRUE(FileUtil::FileWrite(dir + "/host.json", big));
    ASSERT_TRUE(FileUtil::FileRead(dir + "/host.json", out));
    EXPECT_EQ(out, big);
    // The new content arrives by way of another file, so the old mode survives only if it is
    // carried over.
    chmod((dir + "/host.json").c_str(), 0640);
    ASSERT_TRUE(FileUtil::FileWrite(dir + "/host.json", "{}"));
    struct stat st {};
    stat((dir + "/host.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file keeps its permissions
    EXPECT_EQ(read(dir + "/host.json"), "{}");
    // No temporary file is left beside it.
    EXPECT_EQ(names(FolderListing::List(dir, true, "+919876543210")),
              (std::set<std::string>{"empty.json", "host.json"}));
    // Writing does not create missing parent folders.
    EXPECT_FALSE(FileUtil::FileWrite(dir + "/no/such/folder/x.json", "{}"));

    EXPECT_EQ(FileUtil::Size(dir + "/host.json"), 2u);
    // A missing file has size 0 as well, so this value alone does not tell it from an empty one.
    EXPECT_EQ(FileUtil::Size(dir + "/missing"), 0u);
    json info;
    EXPECT_TRUE(FileUtil::FileGetInfo(dir + "/host.json", info));
    EXPECT_EQ(info["size"], 2);
    // Here the name is the whole path that was passed in, not the last part as in a listing.
    EXPECT_EQ(info["name"], dir + "/host.json");
    EXPECT_EQ(FileUtil::Count(dir), 2u);
    EXPECT_FALSE(FileUtil::Delete(dir + "/missing"));
    // A folder goes together with its contents; deleting something that is not there reports
    // false.
    EXPECT_TRUE(FileUtil::Delete(dir));
    EXPECT_FALSE(FileUtil::DirExists(dir));
}

TEST_F(FileUtilTest, ConcurrentWritersNeverLeaveAHalfFile) {
    // Readers only ever see one whole version or the other.
    const std::string path = dir + "/metadata.json";
    // The versions differ in both length and letter, so a cut-off or mixed read equals neither of
    // them.
    const std::string a(100000, 'a'), b(50000, 'b');
    // Written before the thread starts, so the reader has a file to find from its first pass.
    FileUtil::FileWrite(path, a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) FileUtil::FileWrite(path, i % 2 ? a : b);
        stop = true;
    });
    while (!stop) {
        std::string seen;
        // A read that fails is passed over; the test judges only the content of reads that
        // succeed.
        if (FileUtil::FileRead(path, seen)) {
            EXPECT_TRUE(seen == a || seen == b);
        }
    }
    // Destroying a std::thread that was not joined ends the program.
    writer.join();
}

// An archive holds the folder's files as they are when it is made: one made again after a file
// went no longer lists it.
TEST_F(FileUtilTest, ArchiveOfAFolderTakesTopLevelFilesOnly) {
    write(dir + "/one.png", "1");
    write(dir + "/two.png", "22");
    write(dir + "/sub/three.png", "333");
    const std::string zipPath = root + "/out.zip";
    // Opens the archive anew on every call, so it sees what is on disk now. An archive that cannot
    // be opened gives an empty set. The names belong to the archive handle and are copied into the
    // set before zip_close frees them.
    auto entries = [&] {
        int err = 0;
        zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
        std::set<std::string> names;
        if (!z) return names;
        for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
            names.insert(zip_get_name(z, i, 0));
        zip_close(z);
        return names;
    };
    ASSERT_TRUE(ZipArchive::FromFolder(dir, zipPath));
    EXPECT_EQ(entries(), (std::set<std::string>{"one.png", "two.png"}));
    // The second build has to replace the archive's content; adding to the old one would keep
    // two.png.
    std::remove((dir + "/two.png").c_str());
    ASSERT_TRUE(ZipArchive::FromFolder(dir, zipPath));
    EXPECT_EQ(entries(), (std::set<std::string>{"one.png"}));

    Error error;
    EXPECT_FALSE(ZipArchive::FromFolder(dir, root + "/no/such/dir/out.zip", &error));
    EXPECT_EQ(error.subject, root + "/no/such/dir/out.zip");
    // The same Error is used again, so the second failure has to overwrite the first one's code.
    EXPECT_FALSE(ZipArchive::FromFolder(root + "/no-folder", zipPath, &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(entries(), (std::set<std::string>{"one.png"}))
        << "a failed build leaves the archive there as it was";
}

namespace {
// Files may grow to `bytes` while it lives: writes past it fail with EFBIG, as on a full disk,
// for root too.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        // By default this signal ends the process when a write passes the limit; ignored, it lets
        // the write return EFBIG. It stays ignored after the object is gone.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved;
        // Only the soft limit is lowered. An unprivileged process may raise it again as far as the
        // hard limit, which is what lets the destructor restore it.
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
    rlimit saved{};
};
// The user "nobody", for whom a folder's modes hold when the tests run as root.
constexpr uid_t kNobody = 65534;
}  // namespace

TEST_F(FileUtilTest, FailedWritesSayWhatFailedAndLeaveTheOldFile) {
    write(dir + "/plain", "x");
    std::filesystem::create_directories(dir + "/folder");
    std::filesystem::create_directories(dir + "/ro");
    write(dir + "/ro/old.json", "old");
    chmod((dir + "/ro").c_str(), 0555);
    // The rows stop the write at different steps: creating the temporary file, filling it, and
    // renaming it over the target. A folder as target is noticed only at the rename, after the
    // content was written.
    struct Case {
        const char* what;
        std::string path;
        const char* failed;  // Error::what
        int code;
        bool limit = false;  // under a file size limit
    } cases[] = {
        {"the path is a folder", dir + "/folder", "rename", EISDIR},
        {"a file in place of the folder", dir + "/plain/x.json", "create temporary file", ENOTDIR},
        {"no room", dir + "/big.json", "write", EFBIG, true},
        {"read-only folder", dir + "/ro/old.json", "create temporary file", EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.code == EACCES && geteuid() == 0) {
            // Root writes past a folder's modes: the write is tried by "nobody" in a child.
            chmod(root.c_str(), 0755);
            chmod(dir.c_str(), 0755);
            // Runs in a child process, so giving up root does not affect the remaining tests. The
            // group is changed first, because after setuid the process may no longer change it.
            // The outcome comes back as the exit code, 0 meaning refused as expected.
            EXPECT_EXIT(
                {
                    Error error;
                    const bool refused = setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
                                         !FileUtil::FileWrite(c.path, "new", &error) &&
                                         error.what == c.failed && error.code == EACCES;
                    _exit(refused ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            continue;
        }
        Error error;
        bool ok;
        {
            std::optional<FileSizeLimit> limit;
            // With 16 bytes allowed and 100 to write, the write fails partway. The optional ends
            // with the inner block, so the limit is lifted before the checks print anything or the
            // next row runs.
            if (c.limit) limit.emplace(16);
            ok = FileUtil::FileWrite(c.path, std::string(100, 'y'), &error);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.what, c.failed);
        EXPECT_EQ(error.code, c.code) << error.message();
        EXPECT_NE(error.message().find(std::strerror(c.code)), std::string::npos)
            << error.message();
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/folder"));
    EXPECT_EQ(read(dir + "/ro/old.json"), "old");
    // No temporary file is left anywhere.
    EXPECT_EQ(names(FolderListing::List(dir, true, "+919876543210")),
              (std::set<std::string>{"folder", "plain", "ro"}));
    chmod((dir + "/ro").c_str(), 0755);

    struct Folder {
        std::string path;
        bool ok;
        int code;
    } folders[] = {
        {dir + "/folder", true, 0},
        {dir + "/new", true, 0},
        {dir + "/plain", false, EEXIST},
        {dir + "/plain/sub", false, ENOTDIR},
        {dir + "/missing/sub", false, ENOENT},
    };
    // A folder that is already there counts as success, but a file of that name gives EEXIST. Only
    // one level is created: with "missing" absent, "missing/sub" gives ENOENT.
    for (const auto& f : folders) {
        Error error;
        EXPECT_EQ(FileUtil::CreateFolder(f.path, &error), f.ok) << f.path;
        EXPECT_EQ(error.code, f.code) << f.path << ": " << error.message();
    }
    EXPECT_FALSE(FileUtil::CreateFolder(dir + "/plain"));  // without an error record too
}
