#include "dispatcher.hpp"

#include <pthread.h>

#include "log.hpp"

namespace rtc::impl {

Dispatcher& Dispatcher::instance() {
    // Never destroyed: the thread keeps serving until the process exits.
    static Dispatcher* d = new Dispatcher("rtc-callbacks");
    return *d;
}

Dispatcher& Dispatcher::webSockets() {
    static Dispatcher* d = new Dispatcher("rtc-ws-callback");
    return *d;
}

Dispatcher::Dispatcher(const std::string& threadName) {
    // Thread names are at most 15 characters.
    mThread = std::thread([this, name = threadName.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        guarded("Callback thread", [this] { run(); });
    });
    mThreadId = mThread.get_id();
}

Dispatcher::~Dispatcher() {
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    mThread.join();
    // Lanes and gates refer to each other while tasks wait; what never ran goes here.
    std::deque<std::shared_ptr<Lane>> lanes;
    {
        std::lock_guard lock(mMutex);
        lanes.swap(mLanes);
    }
    for (auto& lane : lanes) {
        for (auto& gate : lane->mGates) gate->mTasks.clear();
        lane->mGates.clear();
    }
}

bool Dispatcher::onCallbackThread() const {
    return std::this_thread::get_id() == mThreadId.load();
}

void Dispatcher::post(std::shared_ptr<Gate> gate, std::function<void()> task) {
    if (!gate) gate = std::make_shared<Gate>();
    if (gate->sealed.load()) return;
    {
        std::lock_guard lock(mMutex);
        gate->mTasks.push_back(std::move(task));
        if (!gate->mListed) {
            gate->mListed = true;
            Lane& lane = *gate->lane;
            lane.mGates.push_back(gate);
            if (!lane.mListed) {
                lane.mListed = true;
                mLanes.push_back(gate->lane);
            }
        }
    }
    mWake.notify_one();
}

void Dispatcher::seal(Gate& gate) {
    gate.sealed.store(true);
    if (onCallbackThread()) return;
    std::unique_lock lock(mMutex);
    mIdle.wait(lock, [&] { return mRunning != &gate; });
}

void Dispatcher::run() {
    std::unique_lock lock(mMutex);
    while (true) {
        mWake.wait(lock, [this] { return mStopping || !mLanes.empty(); });
        if (mStopping) return;
        // One task of the lane whose turn it is, from the gate whose turn it is in that lane;
        // both go to the back of their turn order if they have more.
        std::shared_ptr<Lane> lane = std::move(mLanes.front());
        mLanes.pop_front();
        std::shared_ptr<Gate> gate = std::move(lane->mGates.front());
        lane->mGates.pop_front();
        std::deque<std::function<void()>> tasks;
        if (gate->sealed.load()) {
            tasks.swap(gate->mTasks);  // dropped at once: none of them may run
        } else {
            tasks.push_back(std::move(gate->mTasks.front()));
            gate->mTasks.pop_front();
        }
        if (gate->mTasks.empty())
            gate->mListed = false;
        else
            lane->mGates.push_back(gate);
        if (lane->mGates.empty())
            lane->mListed = false;
        else
            mLanes.push_back(lane);
        mRunning = gate.get();
        lock.unlock();

        if (!gate->sealed.load())
            for (auto& task : tasks) guarded("Exception in user callback", task);
        // Release the tasks (and what they hold) before another thread may assume they are done.
        tasks.clear();
        lane.reset();
        gate.reset();

        lock.lock();
        mRunning = nullptr;
        mIdle.notify_all();
    }
}

}  // namespace rtc::impl
