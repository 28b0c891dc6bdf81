/*
 * Runs one process-wide thread around a private GLib main context and lets other threads hand it
 * work through a locked queue or timers.
 */
#include "network.hpp"

#include <pthread.h>

#include "log.hpp"

namespace rtc::impl {

void destroySource(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}

Network& Network::instance() {
    // Never destroyed: agents and associations may outlive every public object until exit.
    static Network* n = new Network;
    return *n;
}

Network::Network() : mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE)) {
    std::thread thread([this] {
        pthread_setname_np(pthread_self(), "rtc-network");
        guarded("Network thread", [this] {
            g_main_context_push_thread_default(mContext);
            g_main_loop_run(mLoop);
        });
    });
    mThreadId = thread.get_id();
    thread.detach();
}

void Network::post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(mMutex);
        mTasks.push_back(std::move(task));
        // Just the post that finds the flag clear attaches a source; later ones join its batch, so
        // three posts before drain() cost one wakeup.
        schedule = !std::exchange(mScheduled, true);
    }
    if (schedule) {
        GSourceRef source(g_idle_source_new());
        // Idle sources default to a lower priority, at which steady socket traffic could starve
        // the tasks.
        g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(source.get(), &Network::drain, this, nullptr);
        g_source_attach(source.get(), mContext);
    }
}

gboolean Network::drain(gpointer data) {
    auto* self = static_cast<Network*>(data);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(self->mMutex);
        // Taking the batch and clearing the flag under one lock means a task posted while the
        // batch runs attaches a new source and is not lost.
        tasks.swap(self->mTasks);
        self->mScheduled = false;
    }
    for (auto& task : tasks) guarded("Network task", task);
    return G_SOURCE_REMOVE;
}

GSourcePtr Network::addTimer(unsigned milliseconds, std::function<void()> task, bool repeat) {
    struct Timer {
        std::function<void()> task;
        bool repeat;
    };
    GSourcePtr source(g_timeout_source_new(milliseconds));
    // GLib calls the last lambda when the source is destroyed, which frees the Timer whether it
    // fired or not.
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            auto* timer = static_cast<Timer*>(data);
            guarded("Timer task", timer->task);
            return timer->repeat ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Timer{std::move(task), repeat},
        [](gpointer data) { delete static_cast<Timer*>(data); });
    g_source_attach(source.get(), mContext);
    return source;
}

}  // namespace rtc::impl
