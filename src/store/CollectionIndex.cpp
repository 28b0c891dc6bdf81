#include "store/CollectionIndex.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/Log.h"
#include "store/FolderListing.h"

namespace {
constexpr const char* kTag = "CollectionIndex::";

// What changes a listing: entries made, removed, renamed, written or touched, and the folder
// itself going away. Only folders are watched.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR;
// Rounds of listing parents again when a dirty folder is no longer where the listing had it,
// before the collection is listed whole instead.
constexpr int kMaxRounds = 8;

// File systems where changes made by other machines send no events here.
bool sendsNoEvents(const std::string& root) {
    struct statfs fs {};
    if (statfs(root.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE
        case V9FS_MAGIC:
        case 0x00C36400UL:  // Ceph
        case AFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

bool isUnder(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

bool newerThan(const struct stat& st, const timespec& t) {
    return st.st_mtim.tv_sec > t.tv_sec ||
           (st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec >= t.tv_nsec);
}

}  // namespace

struct CollectionIndex::Watched {
    std::string cid, root;
    std::map<std::string, int> watches;  // listed folder -> its watch
    std::set<std::string> dirty;
    bool full = false;     // listed again whole at the next settling
    bool pending = false;  // events wait to be applied
    bool lost = false;     // no longer watched: removed after the current pass
    Clock::time_point first, last;
};

CollectionIndex::CollectionIndex(Listings listings, Settings settings)
    : mListings(std::move(listings)), mSettings(settings) {}

CollectionIndex::~CollectionIndex() {
    {
        std::lock_guard lock(mLock);
        mStop = true;
    }
    Wake();
    if (mThread.joinable()) mThread.join();
    if (mInotify >= 0) close(mInotify);
    if (mWake >= 0) close(mWake);
}

void CollectionIndex::Wake() {
    if (mWake < 0) return;
    const uint64_t one = 1;
    if (write(mWake, &one, sizeof one) < 0 && errno != EAGAIN)
        Log::Debug(kTag, "Wake: %s", std::strerror(errno));
}

void CollectionIndex::Watch(const std::string& cid, const std::string& root,
                            const timespec& scanned) {
    {
        std::lock_guard lock(mLock);
        if (mStop) return;
        if (!mThread.joinable()) {
            // The descriptors are made here, before the thread that owns them starts.
            mInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            mWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (mInotify < 0 || mWake < 0)
                Log::Warning(kTag,
                             "Watch: no change events (%s): collections are scanned "
                             "periodically instead",
                             std::strerror(errno));
            try {
                mThread = std::thread([this] { Run(); });
            } catch (const std::system_error& e) {
                Log::Error(kTag, "Watch: cannot start a thread: %s", e.what());
                return;
            }
        }
        mRequests.push_back({true, cid, root, scanned});
    }
    Wake();
}

void CollectionIndex::Unwatch(const std::string& cid) {
    {
        std::lock_guard lock(mLock);
        if (!mThread.joinable()) return;
        mRequests.push_back({false, cid, "", {}});
        mLive.erase(cid);  // at once: the listing stops being trusted now
    }
    Wake();
}

bool CollectionIndex::IsLive(const std::string& cid) const {
    std::lock_guard lock(mLock);
    return mLive.count(cid) > 0;
}

bool CollectionIndex::IsCurrent(const std::string& cid) const {
    {
        std::lock_guard lock(mLock);
        if (!mLive.count(cid) || mPending.count(cid) || mReading || !mRequests.empty())
            return false;
    }
    // Events the index thread has not read yet may be this collection's.
    pollfd fd{mInotify, POLLIN, 0};
    return mInotify >= 0 && poll(&fd, 1, 0) == 0;
}

bool CollectionIndex::WaitCurrent(const std::string& cid) {
    // A change that just came settles within one delay and is applied in well under a second
    // more. A burst that goes on longer is not waited for: the asker holds a worker that other
    // peers share, and the listing it gets then is the one of the burst's start.
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(mSettings.settleMs) * 2 + std::chrono::seconds(1);
    while (!IsCurrent(cid)) {
        std::unique_lock lock(mLock);
        if (!mLive.count(cid) || mStop || Clock::now() >= deadline) return false;
        // Woken when the marks change; events still in the kernel's queue are looked for again
        // after a short while.
        mPublished.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

void CollectionIndex::PublishPending(bool reading) {
    std::set<std::string> pending;
    for (const auto& [cid, w] : mWatched)
        if (w->pending && !w->lost) pending.insert(cid);
    {
        std::lock_guard lock(mLock);
        mPending.swap(pending);
        mReading = reading;
    }
    mPublished.notify_all();
}

void CollectionIndex::SetLive(const std::string& cid, bool live) {
    std::lock_guard lock(mLock);
    if (live)
        mLive.insert(cid);
    else
        mLive.erase(cid);
}

void CollectionIndex::Run() {
    pthread_setname_np(pthread_self(), "CollectionIndex");
    for (;;) {
        {
            std::lock_guard lock(mLock);
            if (mStop) return;
        }
        HandleRequests();
        int timeout = -1;
        const auto now = Clock::now();
        for (const auto& [cid, w] : mWatched) {
            if (!w->pending) continue;
            const auto settle = std::chrono::milliseconds(mSettings.settleMs);
            const auto deadline =
                std::min(w->last + settle, w->first + settle * mSettings.maxSettles);
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            const int ms = static_cast<int>(std::max<int64_t>(0, wait));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        pollfd fds[2] = {{mWake, POLLIN, 0}, {mInotify, POLLIN, 0}};
        const int n = poll(fds, mInotify >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR) {
            Log::Error(kTag, "Run: poll failed: %s", std::strerror(errno));
            return;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            if (read(mWake, &count, sizeof count) < 0 && errno != EAGAIN)
                Log::Debug(kTag, "Run: %s", std::strerror(errno));
        }
        if (n > 0 && mInotify >= 0 && (fds[1].revents & POLLIN)) ReadEvents();
        Settle(Clock::now());
        for (auto it = mWatched.begin(); it != mWatched.end();)
            it = it->second->lost ? mWatched.erase(it) : std::next(it);
        PublishPending(false);
        mListings.flush();
    }
}

void CollectionIndex::HandleRequests() {
    std::vector<Request> requests;
    {
        std::lock_guard lock(mLock);
        requests.swap(mRequests);
    }
    for (const auto& r : requests) {
        auto it = mWatched.find(r.cid);
        if (it != mWatched.end()) {
            if (r.watch && it->second->root == r.root && !it->second->lost) continue;
            DropWatches(*it->second, "");
            mWatched.erase(it);
            SetLive(r.cid, false);
        }
        if (r.watch) Start(r);
    }
}

void CollectionIndex::Start(const Request& r) {
    auto w = std::make_unique<Watched>();
    w->cid = r.cid;
    w->root = r.root;
    if (mInotify < 0) {
        Lose(*w, "no change events can be had");
        return;
    }
    if (sendsNoEvents(r.root)) {
        Lose(*w, "its file system sends no change events");
        return;
    }
    std::vector<std::string> folders;
    if (!mListings.folders(r.cid, r.root, folders)) return;  // gone meanwhile
    if (!AddWatches(*w, folders)) return;                    // lost, and logged
    // A folder changed after the scan read it is listed again.
    for (const auto& f : folders) {
        struct stat st {};
        if (stat(f.c_str(), &st) != 0 || newerThan(st, r.scanned)) {
            w->dirty.insert(f == r.root ? r.root : f);
            w->pending = true;
            w->first = w->last = Clock::now();
        }
    }
    if (mLostLogged.erase(r.cid) > 0)
        Log::Notice(kTag, "collection %s: watching its folder again", r.cid);
    Log::Info(kTag, "Start: collection %s, %d folders watched", r.cid,
              static_cast<int>(w->watches.size()));
    SetLive(r.cid, true);
    mWatched[r.cid] = std::move(w);
}

bool CollectionIndex::AddWatches(Watched& w, const std::vector<std::string>& folders) {
    for (const auto& f : folders) {
        // A folder watched already gets its watch back, unless another folder is in its place
        // now. Watches are not dropped and made again: each dropped one queues an event.
        const int wd = inotify_add_watch(mInotify, f.c_str(), kMask);
        if (auto old = w.watches.find(f); old != w.watches.end()) {
            if (old->second == wd) continue;
            DropWatch(w, old);
        }
        if (wd < 0) {
            if (errno == ENOSPC) {
                Lose(w, "the system's limit of watched folders was reached");
                return false;
            }
            if (f == w.root) {
                Lose(w, "its folder was removed or replaced");
                return false;
            }
            // Gone or unreadable since it was listed: its parent's events list it again.
            Log::Debug(kTag, "AddWatches: [%s]: %s", f, std::strerror(errno));
            continue;
        }
        auto& paths = mWatchPaths[wd];
        if (paths.empty() && mWatchPaths.size() > mSettings.maxWatches) {
            mWatchPaths.erase(wd);
            inotify_rm_watch(mInotify, wd);
            Lose(w, "the limit of watched folders was reached");
            return false;
        }
        paths.insert({w.cid, f});
        w.watches[f] = wd;
    }
    return true;
}

void CollectionIndex::DropWatches(Watched& w, const std::string& under,
                                  const std::set<std::string>& keep) {
    for (auto it = w.watches.begin(); it != w.watches.end();) {
        if ((!under.empty() && !isUnder(it->first, under)) || keep.count(it->first))
            ++it;
        else
            it = DropWatch(w, it);
    }
}

std::map<std::string, int>::iterator CollectionIndex::DropWatch(
    Watched& w, std::map<std::string, int>::iterator it) {
    if (auto paths = mWatchPaths.find(it->second); paths != mWatchPaths.end()) {
        paths->second.erase({w.cid, it->first});
        if (paths->second.empty()) {
            inotify_rm_watch(mInotify, it->second);  // fails harmlessly when already gone
            mWatchPaths.erase(paths);
        }
    }
    return w.watches.erase(it);
}

void CollectionIndex::Lose(Watched& w, const std::string& reason) {
    DropWatches(w, "");
    w.lost = true;
    w.pending = false;
    w.dirty.clear();
    SetLive(w.cid, false);
    auto& logged = mLostLogged[w.cid];
    if (logged != reason) {
        Log::Warning(kTag, "collection %s: not watched, %s: its folder is scanned periodically",
                     w.cid, reason);
        logged = reason;
    }
}

void CollectionIndex::ReadEvents() {
    {
        // From the read until the marks are published, a collection may have unmarked changes.
        std::lock_guard lock(mLock);
        mReading = true;
    }
    alignas(inotify_event) char buffer[64 * 1024];
    const auto now = Clock::now();
    auto mark = [&](Watched& w, const std::string& folder) {
        if (!w.pending) w.first = now;
        w.pending = true;
        w.last = now;
        if (w.full) return;
        w.dirty.insert(folder);
        if (w.dirty.size() > mSettings.maxDirty) w.full = true;
    };
    for (;;) {
        const ssize_t n = read(mInotify, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                Log::Error(kTag, "ReadEvents: %s", std::strerror(errno));
            PublishPending(false);
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                Log::Warning(kTag,
                             "the change event queue overflowed: collections are listed "
                             "again whole");
                for (auto& [cid, w] : mWatched) {
                    if (w->lost) continue;
                    mark(*w, w->root);
                    w->full = true;
                }
                continue;
            }
            auto found = mWatchPaths.find(e->wd);
            if (found == mWatchPaths.end()) continue;
            const auto pairs = found->second;  // Lose may change the map
            for (const auto& [cid, path] : pairs) {
                auto it = mWatched.find(cid);
                if (it == mWatched.end() || it->second->lost) continue;
                Watched& w = *it->second;
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    if (path == w.root) {
                        Lose(w, "its folder was removed or replaced");
                    } else {
                        mark(w, parentOf(path));
                    }
                    continue;
                }
                mark(w, path);
            }
            if (e->mask & IN_IGNORED) {
                // The kernel dropped the watch: every folder it stood for is unwatched now.
                for (const auto& [cid, path] : pairs)
                    if (auto it = mWatched.find(cid); it != mWatched.end())
                        it->second->watches.erase(path);
                mWatchPaths.erase(e->wd);
            }
        }
    }
}

void CollectionIndex::Settle(Clock::time_point now) {
    const auto settle = std::chrono::milliseconds(mSettings.settleMs);
    for (auto& [cid, w] : mWatched) {
        if (!w->pending || w->lost) continue;
        const auto deadline = std::min(w->last + settle, w->first + settle * mSettings.maxSettles);
        if (now >= deadline) Apply(*w);
    }
}

void CollectionIndex::Apply(Watched& w) {
    w.pending = false;
    std::set<std::string> dirty;
    dirty.swap(w.dirty);
    bool full = w.full || dirty.count(w.root) > 0;
    w.full = false;
    for (int round = 0; !full && !dirty.empty(); ++round) {
        if (round == kMaxRounds) {
            full = true;
            break;
        }
        // Only the topmost dirty folders: a listing of a folder lists everything below it.
        std::vector<std::string> top;
        for (const auto& d : dirty) {
            bool covered = false;
            for (std::string p = parentOf(d); isUnder(p, w.root) && p != d; p = parentOf(p)) {
                if (dirty.count(p)) {
                    covered = true;
                    break;
                }
                if (p == w.root) break;
            }
            if (!covered) top.push_back(d);
        }
        std::set<std::string> next;
        std::vector<std::pair<std::string, ListingPtr>> relisted;
        std::vector<std::vector<std::string>> folders;
        for (const auto& p : top) {
            ListingPtr listing = FolderListing::ListTreeBelow(w.root, p, mListings.identity());
            if (!listing) {
                next.insert(parentOf(p));  // gone: its parent's listing drops it
                continue;
            }
            folders.emplace_back(1, p);
            ListingTree::Folders(*listing, folders.back());
            relisted.emplace_back(p, std::move(listing));
        }
        const std::vector<std::string> missing = relisted.empty()
                                                     ? std::vector<std::string>()
                                                     : mListings.splice(w.cid, w.root, relisted);
        for (size_t i = 0; i < relisted.size(); ++i) {
            const std::string& p = folders[i].front();
            if (std::find(missing.begin(), missing.end(), p) != missing.end()) {
                next.insert(parentOf(p));
                continue;
            }
            std::set<std::string> known;
            for (const auto& [f, wd] : w.watches)
                if (isUnder(f, p)) known.insert(f);
            // The folders below p that are no longer listed lose their watches.
            DropWatches(w, p, {folders[i].begin(), folders[i].end()});
            if (!AddWatches(w, folders[i])) return;  // lost, and logged
            // A folder new to the listing was watched only after it was listed: what was put in
            // it meanwhile sent no event, so it is listed once more now that it is watched.
            for (const auto& f : folders[i]) {
                if (known.count(f)) continue;
                if (!w.pending) w.first = Clock::now();
                w.pending = true;
                w.last = Clock::now();
                w.dirty.insert(f);
            }
        }
        for (const auto& p : next)
            if (!isUnder(p, w.root) || p == w.root) full = true;
        dirty.swap(next);
    }
    if (!full) return;
    Log::Info(kTag, "Apply: collection %s is listed again whole", w.cid);
    if (!mListings.rescan(w.cid, w.root)) {
        Lose(w, "its folder was removed or replaced");
        return;
    }
    std::vector<std::string> all;
    if (!mListings.folders(w.cid, w.root, all)) {
        Lose(w, "it is no longer listed");
        return;
    }
    DropWatches(w, "", {all.begin(), all.end()});
    AddWatches(w, all);
}
