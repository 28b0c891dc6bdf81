// The network thread: a private GLib main context that owns every ICE agent, DTLS session and
// usrsctp call of the process.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "handles.hpp"

namespace rtc::impl {

class Network {
public:
    static Network& instance();

    GMainContext* context() const { return mContext; }
    bool onNetworkThread() const { return std::this_thread::get_id() == mThreadId; }
    // Runs task on the network thread, after tasks posted before it.
    void post(std::function<void()> task);
    // Runs task on the network thread after the delay, once or (repeat) every period, for as long
    // as the returned source is kept.
    GSourcePtr addTimer(unsigned milliseconds, std::function<void()> task, bool repeat = false);

private:
    Network();
    static gboolean drain(gpointer self);

    // Both live for the process, like the thread that runs them.
    GMainContext* mContext;
    GMainLoop* mLoop;
    std::thread::id mThreadId;
    std::mutex mMutex;
    std::deque<std::function<void()>> mTasks;
    bool mScheduled = false;
};

}  // namespace rtc::impl
