#include "dispatcher.hpp"

#include <pthread.h>

#include "log.hpp"

namespace rtc::impl {

Dispatcher& Dispatcher::instance() {
    // Never destroyed: the thread keeps serving until the process exits.
    static Dispatcher* d = new Dispatcher;
    return *d;
}

Dispatcher::Dispatcher() {
    std::thread thread([this] {
        pthread_setname_np(pthread_self(), "rtc-callbacks");
        guarded("Callback thread", [this] { run(); });
    });
    mThreadId = thread.get_id();
    thread.detach();
}

bool Dispatcher::onCallbackThread() const {
    return std::this_thread::get_id() == mThreadId;
}

void Dispatcher::post(std::shared_ptr<Gate> gate, std::function<void()> task) {
    if (gate && gate->sealed.load()) return;
    {
        std::lock_guard lock(mMutex);
        mQueue.push_back({std::move(gate), std::move(task)});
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
        mWake.wait(lock, [this] { return !mQueue.empty(); });
        Item item = std::move(mQueue.front());
        mQueue.pop_front();
        mRunning = item.gate.get();
        lock.unlock();
        if (!item.gate || !item.gate->sealed.load())
            guarded("Exception in user callback", item.task);
        // Release the task (and what it holds) before another thread may assume it is done.
        item = Item{};
        lock.lock();
        mRunning = nullptr;
        mIdle.notify_all();
    }
}

}  // namespace rtc::impl
