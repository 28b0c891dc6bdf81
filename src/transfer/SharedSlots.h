#pragma once

#include <atomic>

// A bounded count of something that many transfers draw on (open files), taken without a lock.
class SharedSlots {
public:
    explicit SharedSlots(unsigned limit) : mLimit(limit) {}
    // False when all are taken; the caller tries again later.
    bool TryTake() {
        unsigned used = mUsed.load();
        while (used < mLimit)
            if (mUsed.compare_exchange_weak(used, used + 1)) return true;
        return false;
    }
    void Give() { mUsed.fetch_sub(1); }
    unsigned Used() const { return mUsed.load(); }

private:
    const unsigned mLimit;
    std::atomic<unsigned> mUsed{0};
};
