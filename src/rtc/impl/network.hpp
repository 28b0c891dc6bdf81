// The network thread: a private GLib main context that owns every ICE agent, DTLS session and
// usrsctp call of the process.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace rtc::impl {

class Network {
public:
    static Network& instance();

    GMainContext* context() const { return mContext; }
    bool onNetworkThread() const { return std::this_thread::get_id() == mThreadId; }
    // Runs task on the network thread, after tasks posted before it.
    void post(std::function<void()> task);
    // One-shot timer on the network thread; returns a source id for cancel().
    guint addTimer(unsigned milliseconds, std::function<void()> task);
    void cancel(guint id);

private:
    Network();
    static gboolean drain(gpointer self);

    GMainContext* mContext;
    GMainLoop* mLoop;
    std::thread::id mThreadId;
    std::mutex mMutex;
    std::deque<std::function<void()>> mTasks;
    bool mScheduled = false;
};

}  // namespace rtc::impl
