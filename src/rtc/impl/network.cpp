#include "network.hpp"

#include <pthread.h>

#include "log.hpp"

namespace rtc::impl {

Network& Network::instance() {
    // Never destroyed: agents and associations may outlive every public object until exit.
    static Network* n = new Network;
    return *n;
}

Network::Network() : mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE)) {
    std::thread thread([this] {
        pthread_setname_np(pthread_self(), "rtc-network");
        g_main_context_push_thread_default(mContext);
        g_main_loop_run(mLoop);
    });
    mThreadId = thread.get_id();
    thread.detach();
}

void Network::post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard lock(mMutex);
        mTasks.push_back(std::move(task));
        if (!mScheduled) {
            mScheduled = true;
            schedule = true;
        }
    }
    if (schedule) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &Network::drain, this, nullptr);
        g_source_attach(source, mContext);
        g_source_unref(source);
    }
}

gboolean Network::drain(gpointer data) {
    auto* self = static_cast<Network*>(data);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(self->mMutex);
        tasks.swap(self->mTasks);
        self->mScheduled = false;
    }
    for (auto& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            RTC_LOG(Error, "Network task failed: " << e.what());
        }
    }
    return G_SOURCE_REMOVE;
}

namespace {
struct TimerTask {
    std::function<void()> task;
};
}  // namespace

guint Network::addTimer(unsigned milliseconds, std::function<void()> task) {
    GSource* source = g_timeout_source_new(milliseconds);
    auto* holder = new TimerTask{std::move(task)};
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            try {
                static_cast<TimerTask*>(data)->task();
            } catch (const std::exception& e) {
                RTC_LOG(Error, "Timer task failed: " << e.what());
            }
            return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<TimerTask*>(data); });
    guint id = g_source_attach(source, mContext);
    g_source_unref(source);
    return id;
}

void Network::cancel(guint id) {
    if (id == 0) return;
    if (GSource* source = g_main_context_find_source_by_id(mContext, id)) g_source_destroy(source);
}

}  // namespace rtc::impl
