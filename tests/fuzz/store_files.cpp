// The account's store files as the desktop client or a damaged disk may leave them: host.json,
// metadata.json, the direct permissions and the gateway's group answers. The first byte picks the
// file; every operation that reads it runs.
#include <fstream>
#include <memory>

#include "FuzzInput.h"
#include "store/AccountSession.h"
#include "store/FileUtil.h"
#include "store/FolderListing.h"

// Builds a new account in its own scratch folder for each input and puts the same text through one
// of four groups of store calls. The host, collection and permission cases write the text to disk
// and then call the code that works on it, while the group case passes it in as parsed JSON.
// Return values are ignored, so a run fails only by crashing or by an exception that escapes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t which = in.Byte() % 4;
    const std::string text = in.Rest();
    // Declared before the account, so it is destroyed after it and the folder outlives the object
    // that uses it.
    ScratchFolder folder;
    AccountSession account(folder.Path() + "/", std::make_shared<Account>("91", "98765", "Fuzz"));
    account.Self().SetUdid("abc");
    std::filesystem::create_directories(account.UserDir());
    // The stream does not create missing folders, so UserDir() has to exist before this is called.
    auto write = [&](const char* name) {
        std::ofstream(account.UserDir() + name, std::ios::binary) << text;
    };
    switch (which) {
        case 0: {
            write("host.json");
            HostRegistry& hosts = account.Hosts();
            json out;
            account.InitHostRegistry(out);
            hosts.Init("abc");
            hosts.GetRecentClient();
            hosts.GetRecentClientUdid();
            hosts.GetHostCollectionIds();
            hosts.GetHostSystemId("abc");
            hosts.GetHostSystemId("");
            hosts.IsHost("c1");
            hosts.Update("addcollection", "c1", nullptr);
            hosts.Update("removecollection", "c1", nullptr);
            hosts.Update("dnd-on", "", nullptr);
            hosts.Update("login-at", "", nullptr);
            hosts.Update("update-udpport-service", "0", nullptr);
            hosts.Update("removeudid", "", nullptr);
            break;
        }
        case 1: {
            write("metadata.json");
            Collections& collections = account.Collections();
            collections.LoadMetaData();
            const json all = collections.GetCollections();
            // Damaged text can yield something other than an object, and it.key() throws on an
            // array's iterator. The loop walks the local value all, so the calls inside it cannot
            // invalidate the iterator.
            if (all.is_object())
                for (auto it = all.begin(); it != all.end(); ++it) {
                    json found;
                    collections.Get(it.key(), found);
                    Collections::GetFileInfo(it.value(), "f1", found);
                    int count = 0;
                    Collections::Size(it.value(), count);
                    Collections::IsFileMetadataMatched(it.value(), found);
                    FolderListing::Digest(it.value());
                    FolderListing::FileId(it.value(), "+9198765");
                }
            collections.UpdateHostInfo();
            collections.Update("c1", json::object());
            break;
        }
        case 2: {
            CollectionPermissions& permissions = account.Permissions();
            // The text goes in first as an argument, then again as a file on disk, so both routes
            // are covered.
            permissions.WsParse("all", text);
            write("hs-collection_permissions.json");
            permissions.WsParse("all", "");
            permissions.IsWsCollectionPermission("c1", "+441");
            permissions.RemovePermission("c1", "+441", 0);
            permissions.RemovePermission("c1", "g1", 1);
            permissions.RemovePermissionByCollection("c1");
            permissions.AddPermission("c1", json::parse(text, nullptr, false));
            break;
        }
        case 3: {
            // With exceptions turned off, malformed text gives a discarded value instead of a
            // throw, and the group calls below receive that too.
            const json doc = json::parse(text, nullptr, false);
            Groups& groups = account.Groups();
            groups.UpdateGroupInfo(doc);
            groups.UpdateGroupContactsInfo(doc);
            groups.AddContactsToGroup("g1", "+441,+442", JsonUtil::Get(doc, "parties"));
            groups.UpdateGroupContacts("removecontactsfromgroup", JsonUtil::Parse(doc));
            groups.UpdateGroups("deletegroups", JsonUtil::Parse(doc));
            groups.HasPermission("g1", "+441");
            break;
        }
    }
    return 0;
}
