#include "foundation/Timer.h"

#include <algorithm>
#include <list>
#include <mutex>

#include "foundation/CallbackGate.h"
#include "foundation/Fifo.h"

namespace {
// A sleeping timer thread wakes at least this often, so that time spent in suspend (which the
// monotonic wait does not count) delays an expiry by no more than this.
constexpr uint64_t kMaxSleepMs = 10000;
constexpr const char* kTag = "Timer::";
}  // namespace

struct Timer::State {
    State(std::string n, std::function<void()> cb) : name(std::move(n)), callback(std::move(cb)) {}
    const std::string name;
    const std::function<void()> callback;
    CallbackGate gate;
    // Guarded by the service's list mutex. Each arming gets a new generation, so an expiry of an
    // earlier arming that is already queued matches nothing.
    uint64_t generation = 0;
    bool armed = false;
    TimerMode mode = TimerMode::OneShot;
};

namespace {

struct Pending {
    std::weak_ptr<Timer::State> state;
    uint64_t generation;
    uint64_t expiry;  // CLOCK_BOOTTIME milliseconds
    int period;
};

}  // namespace

// The timer thread: sleeps until the earliest expiry, then posts every due expiry in order.
struct TimerService::Core : Thread {
    std::mutex mutex;         // guards the list, the stop flag and every State's generation fields
    std::list<Pending> list;  // ascending expiry; equal expiries keep the order they were armed in
    bool stopping = false;
    Condition wake;
    Fifo queue;

    Core() {
        mName = "TIMER";
        queue.mName = "GLOBAL_TIMER_FIFO";
    }

    void Insert(Pending p) {
        auto at = std::find_if(list.begin(), list.end(),
                               [&](const Pending& q) { return q.expiry > p.expiry; });
        list.insert(at, std::move(p));
    }

    void Remove(const std::shared_ptr<Timer::State>& state) {
        list.remove_if([&](const Pending& p) { return p.state.lock() == state; });
    }

    void Run() override {
        while (!Stopped()) {
            uint64_t wait;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                // Cleared before the scan: an arming after this point wakes the next wait.
                wake.Reset();
                const uint64_t now = TimerService::Now();
                std::list<Pending> rearmed;
                while (!list.empty() && list.front().expiry <= now) {
                    Pending head = std::move(list.front());
                    list.pop_front();
                    auto state = head.state.lock();
                    if (!state || state->generation != head.generation) continue;
                    if (state->mode == TimerMode::Periodic)
                        rearmed.push_back({head.state, head.generation,
                                           TimerService::Now() + head.period, head.period});
                    // The queue is joined in Shutdown, before this object goes.
                    queue.Post([this, state = head.state, generation = head.generation] {
                        Fire(state, generation);
                    });
                }
                for (auto& p : rearmed) Insert(std::move(p));
                wait = list.empty()
                           ? kMaxSleepMs
                           : std::min(list.front().expiry > now ? list.front().expiry - now : 0,
                                      kMaxSleepMs);
            }
            wake.Wait(static_cast<unsigned long>(wait));
        }
    }

    // "GLOBAL_TIMER_FIFO": runs the callback of an expiry that still matches its timer's arming.
    void Fire(const std::weak_ptr<Timer::State>& weak, uint64_t generation) {
        auto state = weak.lock();
        if (!state) return;
        {
            std::lock_guard lock(mutex);
            if (!state->armed || state->generation != generation) return;
            if (state->mode == TimerMode::OneShot) state->armed = false;
        }
        state->gate.RunGuarded(kTag, state->name.c_str(), state->callback);
    }

    void Shutdown() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (auto& p : list)
                if (auto s = p.state.lock()) s->armed = false;
            list.clear();
        }
        Stop();
        wake.Signal();
        JoinWait();
        // Joins the queue thread: a callback that is running finishes; queued expiries are freed.
        queue.Stop();
        queue.JoinWait();
    }
};

uint64_t TimerService::Now() {
    return BootTimeMs();
}

TimerService::TimerService() : mCore(std::make_shared<Core>()) {
    mCore->queue.Start();
    mCore->Start();
}

TimerService::~TimerService() {
    mCore->Shutdown();
}

std::unique_ptr<Timer> TimerService::Make(std::string name, std::function<void()> callback) {
    return std::unique_ptr<Timer>(
        new Timer(mCore, std::make_shared<Timer::State>(std::move(name), std::move(callback))));
}

Timer::Timer(std::shared_ptr<TimerService::Core> core, std::shared_ptr<State> state)
    : mCore(std::move(core)), mState(std::move(state)) {}

Timer::~Timer() {
    Stop();
    mState->gate.Close();
}

bool Timer::Start(int ms, TimerMode mode) {
    if (ms <= 0) return false;
    {
        std::lock_guard lock(mCore->mutex);
        if (mCore->stopping) return false;
        mCore->Remove(mState);
        mState->generation++;
        mState->armed = true;
        mState->mode = mode;
        mCore->Insert(
            {mState, mState->generation, TimerService::Now() + static_cast<uint64_t>(ms), ms});
    }
    mCore->wake.Signal();
    return true;
}

void Timer::Stop() {
    std::lock_guard lock(mCore->mutex);
    mCore->Remove(mState);
    mState->generation++;
    mState->armed = false;
}

bool Timer::IsArmed() const {
    std::lock_guard lock(mCore->mutex);
    return mState->armed;
}

const std::string& Timer::Name() const {
    return mState->name;
}
