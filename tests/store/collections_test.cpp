/*
 * Runs the collection store on real folders and compares what it holds in memory, writes to
 * metadata.json and computes as a digest. Collections enter through gateway events
 * (UpdateCollection) or a full list (UpdateCollectionInfo). For a scan, a test writes host.json,
 * calls Init on the registry, stores the list, calls UpdateHostInfo and then GenerateFullMetaData,
 * in this order. Results are read through Get, Document, FindNode and GetFileInfo, with file ids
 * that the tests derive themselves from the account's identity and the path.
 */
#include "store/Collections.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "common/Sandbox.h"
#include "foundation/StringUtil.h"
#include "store/FileUtil.h"
#include "store/FolderListing.h"
#include "store/HostRegistry.h"

class CollectionsTest : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        folder = root + "/Photos";
        std::filesystem::create_directories(folder);
    }
    // The collection id is part of the hashed text, so it is fixed here to keep the digests of one
    // test comparable.
    std::string digest(const std::string& path) {
        std::string newest;
        return Collections::GenerateMd5("c1", path, newest);
    }
    static void setTime(const std::string& path, time_t t) {
        // Sets access and modification time alike, to a whole second. Any later write to the file,
        // or a new entry in the folder, moves the time again, so this comes last.
        timespec times[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    std::string folder;
};

TEST_F(CollectionsTest, DigestFollowsTheTree) {
    // A marker value: for an empty folder the call must leave the caller's newest time as it was.
    std::string newest = "unchanged";
    EXPECT_EQ(Collections::GenerateMd5("c1", folder, newest), "");  // empty folder
    EXPECT_EQ(newest, "unchanged");

    write(folder + "/.DS_Store", "x");
    write(folder + "/Thumbs.db", "x");
    // Even with only these two files the folder no longer counts as empty: it has a full digest of
    // 32 characters instead of "".
    const std::string onlyExcluded = digest(folder);
    EXPECT_EQ(onlyExcluded.size(), 32u);

    write(folder + "/a.jpg", "one");
    write(folder + "/sub/b.txt", "two");
    // Fixed times for the file and its folder, so that the later steps can restore them and leave
    // a single difference each.
    setTime(folder + "/sub/b.txt", 1700000000);
    setTime(folder + "/sub", 1700000000);
    const std::string base = digest(folder);
    EXPECT_NE(base, onlyExcluded);
    EXPECT_EQ(digest(folder), base);  // stable

    // Rewritten in place deep inside, folder times restored: still a different digest.
    write(folder + "/sub/b.txt", "TWO!");
    // With the time put back, the size is what still differs: "two" has 3 bytes, "TWO!" has 4.
    setTime(folder + "/sub/b.txt", 1700000000);
    setTime(folder + "/sub", 1700000000);
    const std::string rewritten = digest(folder);
    EXPECT_NE(rewritten, base);

    // A rename keeps the file's size and time, and the folder's time is restored below, so only
    // the path in the digest can tell.
    std::filesystem::rename(folder + "/sub/b.txt", folder + "/sub/c.txt");
    setTime(folder + "/sub", 1700000000);
    EXPECT_NE(digest(folder), rewritten);
}

// The digest's exact text is what other nodes of the account compute too: count, newest time,
// each file path as code points (its bytes where the name is not UTF-8), then sizes and times.
TEST_F(CollectionsTest, DigestTextOfOneFile) {
    struct Case {
        // In the first name the bytes C3 A9 are one code point, 233. The second holds FF, which is
        // not valid UTF-8, so that name goes in byte by byte, with 255.
        const char* name;
        std::vector<int64_t> nameCodes;  // after the folder's path and "/"
    } cases[] = {{"\xC3\xA9t\xC3\xA9.jpg", {233, 116, 233, 46, 106, 112, 103}},
                 {"bad\xFF.txt", {98, 97, 100, 255, 46, 116, 120, 116}}};
    for (const auto& c : cases) {
        // The number of codes, 7 or 8, names the folder, so each case has one with a single file
        // and the count in the text stays 1.
        const std::string dir = folder + "/" + std::to_string(c.nameCodes.size());
        write(dir + "/" + c.name, "four");
        const time_t t = 1700000000;
        setTime(dir + "/" + c.name, t);
        std::string codes;
        // The folder's path is plain ASCII, so its bytes are its code points.
        for (unsigned char ch : dir + "/") codes += std::to_string(ch) + ",";
        for (int64_t code : c.nameCodes) codes += std::to_string(code) + ",";
        // Drops the comma after the last code.
        codes.pop_back();
        // For the first case this hashes "c1-1-1700000000-[[...,233,116,233,46,106,112,103]]-"
        // followed by the MD5 of "4:1700000000;", where 4 is the size of "four".
        const std::string expected =
            StringUtil::Md5("c1-1-" + std::to_string(t) + "-[[" + codes + "]]-" +
                            StringUtil::Md5("4:" + std::to_string(t) + ";"));
        EXPECT_EQ(digest(dir), expected) << c.name;
    }
}

TEST_F(CollectionsTest, GatewayEventsAndTheMetadataFile) {
    const std::string file = metadataFile();
    // An event that reports a failure changes nothing, so not even the file is created.
    collections().UpdateCollection("createcollection",
                                   {{"status", "failure"}, {"collectionid", "c1"}}, true);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Name and path travel as Base64 and are stored decoded, as the checks on "cname" and "path"
    // show.
    Collections::Fields create = {{"status", "success"},
                                  {"collectionid", "c1"},
                                  {"collectionname", base64_encode("Photos")},
                                  {"path", base64_encode(folder)},
                                  {"fileid", "f1"},
                                  {"frommobile", "+9198765"},
                                  {"udid", "abc"},
                                  {"createdtime", "2026-01-01"}};
    collections().UpdateCollection("createcollection", create, false);
    json md = json::parse(read(file));
    EXPECT_EQ(md["c1"]["cname"], "Photos");
    EXPECT_EQ(md["c1"]["path"], folder);
    EXPECT_FALSE(md["c1"].contains("host_udid"));
    // The bookkeeping keys stand beside the collections at the top level, so not every key of the
    // file is a collection id.
    EXPECT_EQ(md["updated-by"], "homeserver");
    EXPECT_EQ(md["update-action"], "createcollection");

    // A full list drops what it does not name (bookkeeping included) and keeps stored objects.
    collections().UpdateCollectionInfo(
        {{"collections",
          json::array(
              {{{"id", "c1"}, {"name", base64_encode("Renamed")}, {"path", base64_encode(folder)}},
               {{"id", "c2"},
                {"name", base64_encode("Other")},
                {"path", base64_encode("/nowhere")},
                {"owner_ccode", "44"},
                {"owner_mobile", "7"}}})}});
    json mem = collections().GetCollections();
    EXPECT_FALSE(mem.contains("updated-by"));
    // The list says "Renamed", but the stored object wins. "c2" was unknown and is built from the
    // list, its number joined as "+", "44" and "7".
    EXPECT_EQ(mem["c1"]["cname"], "Photos");
    EXPECT_EQ(mem["c2"]["mobile"], "+447");

    // The id and the status are enough for a deletion, and the file is rewritten at once.
    collections().UpdateCollection("deletecollection",
                                   {{"status", "success"}, {"collectionid", "c2"}}, false);
    EXPECT_FALSE(json::parse(read(file)).contains("c2"));
}

TEST_F(CollectionsTest, HostedCollectionIsScannedAndSearchable) {
    // This node must be in the registry before UpdateHostInfo can record "c1" as hosted by it.
    write(hostFile(), json({{"clients", json::array({{{"udid", "abc"},
                                                      {"type", "homeserver"},
                                                      {"collection_ids", json::array()}}})}})
                          .dump());
    ASSERT_TRUE(hosts().Init("abc"));
    write(folder + "/a.jpg", "one");
    write(folder + "/sub/b.txt", "two");
    // The id of the top folder comes from its path alone; entries below it add a "name" to their
    // parent's path.
    const std::string rootId = FolderListing::FileId({{"path", folder}}, "+9198765");
    collections().UpdateCollectionInfo(
        {{"collections", json::array({{{"id", "c1"},
                                       {"name", base64_encode("Photos")},
                                       {"path", base64_encode(folder)},
                                       {"file_id", rootId},
                                       {"owner_ccode", "91"},
                                       {"owner_mobile", "98765"}}})}});
    collections().UpdateHostInfo();
    EXPECT_TRUE(hosts().IsHost("c1"));
    collections().GenerateFullMetaData();

    json c1;
    ASSERT_TRUE(collections().Get("c1", c1));
    EXPECT_EQ(c1["md5"].get<std::string>().size(), 32u);
    // Only direct children count here, "a.jpg" and "sub"; "b.txt" is nested in the children of
    // "sub".
    EXPECT_EQ(c1["children"].size(), 2u);
    json found;
    ASSERT_TRUE(Collections::GetFileInfo(c1, rootId, found));
    EXPECT_EQ(found["cid"], "c1");  // the root id gives the whole collection
    const std::string subId =
        FolderListing::FileId({{"path", folder}, {"name", "sub"}}, "+9198765");
    ASSERT_TRUE(Collections::GetFileInfo(c1, subId, found));
    EXPECT_EQ(found["children"][0]["name"], "b.txt");
    const std::string fileId =
        FolderListing::FileId({{"path", folder + "/sub"}, {"name", "b.txt"}}, "+9198765");
    ASSERT_TRUE(Collections::GetFileInfo(c1, fileId, found));
    EXPECT_EQ(found["size"], 3);
    // The text "null" is an id like any other and matches nothing.
    EXPECT_FALSE(Collections::GetFileInfo(c1, "null", found));
    EXPECT_FALSE(collections().Get("unknown", found));

    // Unchanged folder: the next run only stamps "last_sync".
    const std::string before = c1["md5"];
    // The digest is the same as before, so the listing need not be replaced.
    collections().GenerateFullMetaData();
    ASSERT_TRUE(collections().Get("c1", c1));
    EXPECT_EQ(c1["md5"], before);
}

// The listing held as a tree gives the bytes and the digest that the JSON of a fresh scan and a
// walk of the disk give, for the names and entries that take another path through either.
TEST_F(CollectionsTest, ListingTextAndDigestFromTheTreeMatchAFreshScan) {
    write(hostFile(), json({{"clients", json::array({{{"udid", "abc"},
                                                      {"type", "homeserver"},
                                                      {"collection_ids", json::array()}}})}})
                          .dump());
    ASSERT_TRUE(hosts().Init("abc"));
    const std::string outside = root + "/outside";
    write(outside + "/o.jpg", "out");
    // Names that need care in JSON or in the digest: accents, a stray byte, a quote, a backslash,
    // a tab and Japanese characters, along with a folder named like an Xcode project.
    for (const char* name : {"a.jpg", "sub/b.txt", "sub/deep/c.png", "caf\xc3\xa9.jpg",
                             "bad\xff.jpg", "q\"uote\\.txt", "tab\there.txt", ".DS_Store",
                             "App.xcodeproj/inner/x.txt", "sub/\xe6\x97\xa5\xe6\x9c\xac/d.mov"})
        write(folder + "/" + name, name);
    // Links to a folder inside the collection, to one outside and to nothing, then a folder
    // without entries.
    std::filesystem::create_directory_symlink(folder + "/sub", folder + "/linked");
    std::filesystem::create_directory_symlink(outside, folder + "/out");
    std::filesystem::create_symlink(folder + "/gone", folder + "/dangling");
    std::filesystem::create_directory(folder + "/empty");
    collections().UpdateCollectionInfo(
        {{"collections",
          json::array({{{"id", "c1"},
                        {"name", base64_encode("Photos")},
                        {"path", base64_encode(folder)},
                        {"file_id", FolderListing::FileId({{"path", folder}}, "+9198765")},
                        {"owner_ccode", "91"},
                        {"owner_mobile", "98765"}}})}});
    collections().UpdateHostInfo();
    collections().GenerateFullMetaData();

    json stored, fresh;
    ASSERT_TRUE(collections().Get("c1", stored));
    // The stored entry tells Generate which folder to scan, and the scan's result goes to the
    // second argument, leaving the stored one for comparison.
    collections().Generate(stored, fresh);
    EXPECT_EQ(stored["children"], fresh["children"]);
    std::string newest;
    // A third way to the same digest: a walk of the disk that uses neither the stored listing nor
    // the scan's JSON.
    EXPECT_EQ(stored["md5"], Collections::GenerateMd5("c1", folder, newest));
    EXPECT_EQ(stored["mtimems"], newest);
    // metadata.json and a peer's document: the bytes of the JSON values.
    EXPECT_EQ(read(metadataFile()), JsonUtil::Compact(collections().GetCollections()));
    // Document fills in the digest and the file id beside the text it returns.
    std::string md5, fileId;
    const auto document = collections().Document("c1", md5, fileId);
    ASSERT_TRUE(document);
    EXPECT_EQ(*document, JsonUtil::Compact(stored));
    EXPECT_EQ(collections().Document("c1", md5, fileId), document);  // made once, shared
    EXPECT_EQ(md5, stored["md5"]);

    // One node found by its id, as a search of the whole collection finds it.
    const std::string subId =
        FolderListing::FileId({{"path", folder}, {"name", "sub"}}, "+9198765");
    json node, searched;
    // With true as the third argument the folder is found by its id; further down, the same
    // setting does not find a file.
    ASSERT_TRUE(collections().FindNode("c1", subId, true, node));
    ASSERT_TRUE(Collections::GetFileInfo(stored, subId, searched));
    EXPECT_EQ(node, searched);
    // The id follows the path through the link, so "b.txt" has one id under "sub" and another
    // under "linked", and the node keeps the linked path.
    const std::string fileOfLink =
        FolderListing::FileId({{"path", folder + "/linked"}, {"name", "b.txt"}}, "+9198765");
    ASSERT_TRUE(collections().FindNode("c1", fileOfLink, false, node));
    EXPECT_EQ(node["path"], folder + "/linked");
    EXPECT_FALSE(collections().FindNode("c1", fileOfLink, true, node));
    EXPECT_FALSE(collections().FindNode("c1", "not an id", false, node));
}

TEST_F(CollectionsTest, LoadingOldAndBrokenFiles) {
    const std::string file = metadataFile();
    write(file, R"({"c9":{"id":"c9","path":"/x"}})");
    ASSERT_TRUE(collections().LoadMetaData());
    EXPECT_EQ(collections().GetCollections()["c9"]["cid"], "c9");
    // Loading also rewrites the file: the old key "id" has become "cid" on disk as well as in
    // memory.
    EXPECT_EQ(read(file), R"({"c9":{"cid":"c9","path":"/x"}})");

    // A new session starts with empty memory. The old one still holds "c9", and Get would find it
    // there despite the broken file.
    account = std::make_unique<AccountSession>(appDir, std::make_shared<Account>("91", "98765"));
    write(file, "{broken");
    EXPECT_FALSE(collections().LoadMetaData());
    json out;
    EXPECT_FALSE(collections().Get("c9", out));
    // A file that cannot be parsed is left as it is, not overwritten with an empty listing.
    EXPECT_EQ(read(file), "{broken");
}

TEST_F(CollectionsTest, DigestWalkEndsAndStaysInsideTheFolder) {
    write(folder + "/a/b.jpg", "1");
    // Links back up the tree and out of it: the walk ends, and what lies outside counts for
    // nothing.
    std::filesystem::create_directory_symlink(folder, folder + "/a/up1");
    // This link points to the folder that contains it, the shortest possible loop.
    std::filesystem::create_directory_symlink(folder + "/a", folder + "/a/up2");
    write(root + "/elsewhere/big.bin", "secret");
    std::filesystem::create_directory_symlink(root + "/elsewhere", folder + "/out");
    const std::string linked = digest(folder);
    // Changes both the content and the time of the link's target, and the digest must show
    // neither.
    write(root + "/elsewhere/other.txt", "more");
    EXPECT_EQ(digest(folder), linked);
    // Two empty digests would be equal too, so this makes sure that there was one to compare.
    EXPECT_NE(linked, "");
}

TEST_F(CollectionsTest, EntriesWithMissingKeysAreReadSafely) {
    // Entries of metadata.json without "path" or "name", or not objects at all.
    const json c5 = json::parse(R"({"cid":"c5","children":[3,"x",null,{"type":"folder"},
        {"type":"folder","children":[{"type":"file","fileId":"f2"}]},{"type":"file","fileId":"f1"}]})");
    json found;
    ASSERT_TRUE(Collections::GetFileInfo(c5, "f1", found));
    EXPECT_EQ(found, json::parse(R"({"type":"file","fileId":"f1"})"));
    // "f2" lies one level down, so the search has to get past the entries that are not objects and
    // the folder without children.
    ASSERT_TRUE(Collections::GetFileInfo(c5, "f2", found));
    EXPECT_FALSE(Collections::GetFileInfo(c5, "f3", found));
    int count = 0;
    Collections::Size(c5, count);
    // Six direct entries, objects or not, and the one file inside the second folder: 6 + 1 = 7.
    EXPECT_EQ(count, 7);
}

TEST_F(CollectionsTest, FilesWithStrayBytesInTheirNamesAreFoundByTheirIds) {
    // A folder and a file whose names are not UTF-8, as the metadata file lists them once read
    // back.
    const std::string top = root + "/Photos";
    // The bytes FF, FE, FD and FC cannot occur in valid UTF-8, and a listing in JSON cannot carry
    // them as they are.
    const std::string rawFolder = top + "/dir\xff", rawFile = rawFolder + "/a\xfe\xfd.jpg";
    write(rawFile, "raw");
    write(rawFolder + "/a\xfe\xfc.jpg", "twin");  // lists the same, another id
    write(top + "/plain.jpg", "plain");
    // In the listing each stray byte has become the replacement character U+FFFD (EF BF BD): one
    // in the folder's name, two in the file's. The twins therefore share one listed path.
    const std::string listedFolder = top + "/dir\xef\xbf\xbd",
                      listedName = "a\xef\xbf\xbd\xef\xbf\xbd.jpg";
    // The id is the MD5 of the identity and the path with its real bytes, so it tells the twins
    // apart where the listed name cannot.
    const auto id = [&](const std::string& path) {
        return StringUtil::Md5(account->Self().Identity() + path);
    };
    struct Case {
        std::string folder, name, fileId, expected;
    };
    // Cases two and three differ in the id alone and must lead to different files. In the last two
    // no file on disk fits, so the answer is an empty path.
    const Case cases[] = {
        {top, "plain.jpg", id(top + "/plain.jpg"), top + "/plain.jpg"},
        {listedFolder, listedName, id(rawFile), rawFile},
        {listedFolder, listedName, id(rawFolder + "/a\xfe\xfc.jpg"), rawFolder + "/a\xfe\xfc.jpg"},
        {listedFolder, listedName, id(top + "/gone.jpg"), ""},
        {top, "gone.jpg", id(top + "/gone.jpg"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(collections().FilePath(c.folder, c.name, c.fileId), c.expected);
    }
}

TEST_F(CollectionsTest, FailedWritesAreReportedAndMemoryKeepsTheCollection) {
    const Collections::Fields create = {{"status", "success"},
                                        {"collectionid", "c1"},
                                        {"collectionname", base64_encode("Photos")},
                                        {"path", base64_encode(folder)}};
    struct Case {
        const char* what;
        bool registry;          // host.json lists the node
        bool metadataIsFolder;  // metadata.json cannot be replaced
        const char* failed;     // Error::what
        std::string subject;
        int code;
        bool hosted;
    } cases[] = {
        {"metadata.json is a folder", true, true, "rename", metadataFile(), EISDIR, true},
        {"no host registry", false, false, "read", hostFile(), ENOENT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, a host.json or a folder named metadata.json, either
        // of which would change the next result.
        std::filesystem::remove_all(userDir);
        std::filesystem::create_directories(userDir);
        if (c.registry) {
            write(hostFile(),
                  json({{"clients", json::array({{{"udid", "abc"}, {"type", "homeserver"}}})}})
                      .dump());
            ASSERT_TRUE(hosts().Init("abc"));
        }
        if (c.metadataIsFolder) std::filesystem::create_directories(metadataFile());
        Error error;
        EXPECT_FALSE(collections().UpdateCollection("createcollection", create, false, &error));
        EXPECT_EQ(error.what, c.failed) << error.message();
        EXPECT_EQ(error.subject, c.subject);
        EXPECT_EQ(error.code, c.code) << error.message();
        json stored;
        EXPECT_TRUE(collections().Get("c1", stored));  // peers are served from memory
        EXPECT_EQ(hosts().IsHost("c1"), c.hosted);
        // Both cases share one session, so "c1" is taken out of its memory; otherwise the next Get
        // could find the old entry.
        collections().UpdateCollection("deletecollection",
                                       {{"status", "success"}, {"collectionid", "c1"}}, false);
    }
}
