// Keeps the listings of the hosted collections current from the file system's change events, so
// that a listing sync answers from memory instead of walking the folder again.
//
// One inotify instance watches every listed folder of every watched collection. An event marks
// the folder it came from dirty; once a collection has been quiet for the settling delay (a
// camera import is one burst), only its dirty folders are listed again, with the same confined
// listing a full scan uses, and spliced into the collection's listing; its digest and
// metadata.json follow (the file after the waiting asks are answered). A change in the collection's
// own folder, an event queue that overflowed or too many dirty folders at once make that
// collection's listing again whole.
//
// A collection whose watch is lost (its folder removed or replaced, the watch limit reached, a
// file system that sends no events) is no longer live: the periodic metadata job scans it as
// before and tries to watch it again. The reason is logged once.
//
// Threads: one thread of its own ("CollectionIndex") owns the inotify instance and every watch;
// the listings it changes belong to its owner (Collections), which it reaches only through the
// functions of Listings, under the owner's lock. Watch, Unwatch, IsLive and WaitCurrent come from
// any thread; mLock guards what they share with the index thread (requests, the live and pending
// sets) and is never held while calling the owner.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/ListingTree.h"

class CollectionIndex {
public:
    // What the index asks of the listings' owner, on the index thread; every function must be
    // set.
    struct Listings {
        // The account's identity, which a listing names as its owner.
        std::function<std::string()> identity;
        // The listed folders of cid (its root first) when its folder is root; false otherwise.
        std::function<bool(const std::string& cid, const std::string& root,
                           std::vector<std::string>& folders)>
            folders;
        // Lists cid's folder again whole and stores it; false when cid is not there with root.
        std::function<bool(const std::string& cid, const std::string& root)> rescan;
        // Puts the folders listed again (path, its listing) into cid's listing, whose digest and
        // newest time follow from it; the folders not in the listing come back.
        std::function<std::vector<std::string>(
            const std::string& cid, const std::string& root,
            std::vector<std::pair<std::string, ListingPtr>>& relisted)>
            splice;
        // Stores what the index changed (metadata.json), once the asks waiting for the changes
        // may have their answers.
        std::function<void()> flush;
    };

    struct Settings {
        // Quiet time after the last event before a collection's changes are applied.
        int settleMs = 2000;
        // A burst that never pauses is applied after this many settling delays all the same.
        int maxSettles = 5;
        // Folders watched across every collection: each inotify watch costs the kernel about a
        // kilobyte of memory that it does not swap, and the user's own limit is shared with
        // every other program. A collection that would pass it is scanned periodically instead.
        size_t maxWatches = 65536;
        // Dirty folders of one collection past which it is listed again whole.
        size_t maxDirty = 4096;
    };

    CollectionIndex(Listings listings, Settings settings);
    ~CollectionIndex();
    CollectionIndex(const CollectionIndex&) = delete;
    CollectionIndex& operator=(const CollectionIndex&) = delete;

    // Starts watching collection cid, whose folder root Collections listed from the time
    // `scanned` on (a folder changed since is listed again); a watch already there is kept.
    // Unwatch stops it.
    void Watch(const std::string& cid, const std::string& root, const timespec& scanned);
    void Unwatch(const std::string& cid);
    // True while cid is watched and its listing follows the folder.
    bool IsLive(const std::string& cid) const;
    // Waits until cid is current: its changes waiting now applied, for at most two settling
    // delays and a second; false when it is not current by then or not live.
    bool WaitCurrent(const std::string& cid);

private:
    struct Watched;
    struct Request {
        bool watch;
        std::string cid, root;
        timespec scanned;
    };
    using Clock = std::chrono::steady_clock;

    // True while cid is live and no change to it waits to be applied (none read and none in
    // the kernel's queue yet): its stored listing is the folder's as it is now.
    bool IsCurrent(const std::string& cid) const;
    void Run();
    void HandleRequests();
    void ReadEvents();
    void Settle(Clock::time_point now);
    void Apply(Watched& w);
    bool AddWatches(Watched& w, const std::vector<std::string>& folders);
    // Drops the watches of w's folders under `under` ("" for all) but those in keep.
    void DropWatches(Watched& w, const std::string& under, const std::set<std::string>& keep = {});
    std::map<std::string, int>::iterator DropWatch(Watched& w,
                                                   std::map<std::string, int>::iterator it);
    void Lose(Watched& w, const std::string& reason);
    void Start(const Request& request);
    void SetLive(const std::string& cid, bool live);
    void PublishPending(bool reading);
    void Wake();

    const Listings mListings;
    const Settings mSettings;

    // Owned by the index thread.
    int mInotify = -1;
    int mWake = -1;  // an eventfd that wakes the thread for requests and the stop
    std::map<std::string, std::unique_ptr<Watched>> mWatched;
    // For each watch: the (collection, listed folder) pairs it stands for. One folder can be
    // listed under several paths (through links) and in several collections.
    std::map<int, std::set<std::pair<std::string, std::string>>> mWatchPaths;
    std::map<std::string, std::string> mLostLogged;  // by collection: the reason logged last

    mutable std::mutex mLock;            // guards the members below; never held while calling out
    std::condition_variable mPublished;  // the pending collections were published
    std::vector<Request> mRequests;
    std::set<std::string> mLive;
    std::set<std::string> mPending;  // collections with changes waiting to be applied
    bool mReading = false;           // events are being read and not yet marked
    bool mStop = false;
    std::thread mThread;
};
