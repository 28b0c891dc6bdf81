#include "foundation/Timer.h"

#include <algorithm>

namespace {
// A sleeping timer thread wakes at least this often, so that time spent in suspend (which the
// monotonic wait does not count) delays an expiry by no more than this.
constexpr uint64_t kMaxSleepMs = 10000;
}  // namespace

uint64_t ZTimer::GetTimeNow() { return BootTimeMs(); }

ZTimer::~ZTimer() { Done(); }

bool ZTimer::Init() { return Start() == 0; }

void ZTimer::Callback(Fifo* fifo) {
    std::lock_guard lock(mFifoLock);
    mFifo = fifo;
}

bool ZTimer::AddTimer(const std::string& name, int ms, ZTimerMode mode, TimerCallback* owner) {
    return Add(name, ms, mode, owner, 0);
}

bool ZTimer::AddTimerTop(const std::string& name, int ms, ZTimerMode mode, TimerCallback* owner) {
    return Add(name, ms, mode, owner, 1);
}

bool ZTimer::Add(const std::string& name, int ms, ZTimerMode mode, TimerCallback* owner, int top) {
    if (ms <= 0) return false;
    if (Stopped()) {
        mWake.Signal();
        return false;
    }
    std::lock_guard lock(mListLock);
    ZROCK rock;
    rock.mName = name;
    rock.mMode = mode;
    rock.mExpiry = GetTimeNow() + static_cast<uint64_t>(ms);
    rock.mPeriod = ms;
    rock.mTop = top;
    rock.mOwner = owner;
    // Insert after every entry with an expiry not later than ours: a stable sorted insert.
    auto at = std::find_if(mList.begin(), mList.end(),
                           [&](const ZROCK& r) { return r.mExpiry > rock.mExpiry; });
    mList.insert(at, std::move(rock));
    mWake.Signal();
    return true;
}

void ZTimer::DelTimer(const std::string& name) {
    std::lock_guard lock(mListLock);
    mList.remove_if([&](const ZROCK& r) { return r.mName == name; });
}

void ZTimer::EraseTimerContaining(const std::vector<std::string>& names) {
    std::lock_guard lock(mListLock);
    for (const auto& part : names) {
        auto it = std::find_if(mList.begin(), mList.end(), [&](const ZROCK& r) {
            return r.mName.find(part) != std::string::npos;
        });
        if (it != mList.end()) mList.erase(it);
    }
}

void ZTimer::Flush() {
    std::lock_guard lock(mListLock);
    mList.clear();
}

size_t ZTimer::Pending() {
    std::lock_guard lock(mListLock);
    return mList.size();
}

void ZTimer::Done() {
    Flush();
    Callback(nullptr);
    Stop();
    mWake.Signal();
    JoinWait();
}

void ZTimer::Run() {
    mWake.Wait(Condition::kInfinite);
    while (!Stopped()) {
        uint64_t wait;
        {
            std::lock_guard lock(mListLock);
            // Cleared before the scan: an add after this point wakes the next wait.
            mWake.Reset();
            const uint64_t now = GetTimeNow();
            std::list<ZROCK> rearmed;
            while (!mList.empty() && mList.front().mExpiry <= now) {
                if (Stopped()) return;
                ZROCK head = std::move(mList.front());
                mList.pop_front();
                if (head.mMode == ZTIMER_PERIODIC) {
                    ZROCK again = head;
                    again.mExpiry = GetTimeNow() + static_cast<uint64_t>(head.mPeriod);
                    rearmed.push_back(std::move(again));
                }
                std::lock_guard fifoLock(mFifoLock);
                if (mFifo != nullptr) mFifo->Post(new TimerMessage(head.mName, head.mOwner));
            }
            mList.splice(mList.end(), rearmed);
            mList.sort([](const ZROCK& a, const ZROCK& b) { return a.mExpiry < b.mExpiry; });
            if (mList.empty())
                wait = Condition::kInfinite;
            else
                wait = std::min(mList.front().mExpiry > now ? mList.front().mExpiry - now : 0, kMaxSleepMs);
        }
        if (Stopped()) return;
        mWake.Wait(static_cast<unsigned long>(wait));
    }
}

GlobalTimer* GlobalTimer::mInstance = nullptr;
Lock GlobalTimer::m_LockGlobalTimerLock;

GlobalTimer::~GlobalTimer() {
    if (mTimer != nullptr) {
        mTimer->Callback(nullptr);
        mTimer->Done();
        delete mTimer;
        mTimer = nullptr;
    }
    delete mFifo;  // stops, joins and frees pending expiries
    mFifo = nullptr;
}

bool GlobalTimer::Init() {
    std::lock_guard lock(m_LockGlobalTimerLock);
    if (mInstance != nullptr) return false;
    auto* inst = new GlobalTimer();
    inst->mFifo = new Fifo();
    inst->mFifo->mName = "GLOBAL_TIMER_FIFO";
    inst->mFifo->Callback(inst);
    if (inst->mFifo->Start() != 0) {
        delete inst;
        return false;
    }
    inst->mFifo->NormalPriority();
    inst->mTimer = new ZTimer();
    inst->mTimer->Callback(inst->mFifo);
    if (!inst->mTimer->Init()) {
        delete inst;
        return false;
    }
    mInstance = inst;
    return true;
}

void GlobalTimer::Done() {
    GlobalTimer* inst;
    {
        std::lock_guard lock(m_LockGlobalTimerLock);
        inst = mInstance;
        mInstance = nullptr;
    }
    // Destroyed outside the lock: a timer callback that is running may itself add or delete
    // timers, and the queue waits for it to finish.
    delete inst;
}

bool GlobalTimer::AddTimer(TimerCallback* owner, const std::string& name, int ms, ZTimerMode mode) {
    if (name.empty() || owner == nullptr) return false;
    std::lock_guard lock(m_LockGlobalTimerLock);
    if (mInstance == nullptr || mInstance->mTimer == nullptr) return false;
    return mInstance->mTimer->AddTimer(name, ms, mode, owner);
}

void GlobalTimer::DelTimer(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard lock(m_LockGlobalTimerLock);
    if (mInstance != nullptr && mInstance->mTimer != nullptr) mInstance->mTimer->DelTimer(name);
}

void GlobalTimer::EraseTimerContaining(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard lock(m_LockGlobalTimerLock);
    if (mInstance != nullptr && mInstance->mTimer != nullptr)
        mInstance->mTimer->EraseTimerContaining({name});
}

bool GlobalTimer::IsRunning() {
    std::lock_guard lock(m_LockGlobalTimerLock);
    return mInstance != nullptr;
}

void GlobalTimer::Callback(BaseMessage* msg) {
    if (msg == nullptr) return;
    auto* tm = dynamic_cast<TimerMessage*>(msg);
    if (tm != nullptr && tm->mOwner != nullptr) {
        tm->mOwner->TimerCB(tm);  // the owner frees it
        return;
    }
    delete msg;
}
