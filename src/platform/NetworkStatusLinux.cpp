#include "platform/NetworkStatusLinux.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/Adaptor.h"

namespace {
// How long a question may block its caller before the answer counts as unknown.
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
}  // namespace

// A thread that runs its own main context, so the monitor keeps up with changes whatever the
// front end's main loop does (the headless front end has none).
struct NetworkStatusLinux::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GNetworkMonitor* monitor = nullptr;
    std::thread thread;
    std::mutex lock;
    std::condition_variable ready;
    bool started = false;

    Impl() {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        thread = std::thread([this] {
            // Comes before the monitor is fetched: GIO attaches a newly created monitor's event
            // sources to the thread's default context, which must be the one this loop runs.
            g_main_context_push_thread_default(context);
            GNetworkMonitor* m = g_network_monitor_get_default();
            {
                std::lock_guard l(lock);
                monitor = m != nullptr ? G_NETWORK_MONITOR(g_object_ref(m)) : nullptr;
                started = true;
            }
            ready.notify_all();
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        std::unique_lock l(lock);
        // Once this returns, monitor is set and does not change again, so question can read it
        // without the lock.
        ready.wait(l, [this] { return started; });
    }

    ~Impl() {
        g_main_loop_quit(loop);
        // The thread uses loop and context until it ends, so the references are dropped only after
        // the join.
        thread.join();
        if (monitor != nullptr) g_object_unref(monitor);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    struct Question {
        std::mutex lock;
        std::condition_variable done;
        bool replied = false;
        Answer answer;
        GNetworkMonitor* monitor = nullptr;
    };

    static gboolean ask(gpointer data) {
        auto* q = static_cast<std::shared_ptr<Question>*>(data);
        Answer answer;
        if ((*q)->monitor != nullptr) {
            answer.answered = true;
            answer.networkAvailable = g_network_monitor_get_network_available((*q)->monitor);
            switch (g_network_monitor_get_connectivity((*q)->monitor)) {
                case G_NETWORK_CONNECTIVITY_LOCAL:
                    answer.connectivity = Connectivity::Local;
                    break;
                case G_NETWORK_CONNECTIVITY_LIMITED:
                    answer.connectivity = Connectivity::Limited;
                    break;
                case G_NETWORK_CONNECTIVITY_PORTAL:
                    answer.connectivity = Connectivity::Portal;
                    break;
                case G_NETWORK_CONNECTIVITY_FULL:
                    answer.connectivity = Connectivity::Full;
                    break;
            }
        }
        {
            std::lock_guard l((*q)->lock);
            (*q)->answer = answer;
            (*q)->replied = true;
        }
        (*q)->done.notify_all();
        return G_SOURCE_REMOVE;
    }

    int question() {
        auto q = std::make_shared<Question>();
        q->monitor = monitor;
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT, &Impl::ask, new std::shared_ptr<Question>(q),
            [](gpointer p) { delete static_cast<std::shared_ptr<Question>*>(p); });
        std::unique_lock l(q->lock);
        const bool replied = q->done.wait_for(l, kAnswerTimeout, [&] { return q->replied; });
        return StatusOf(replied ? q->answer : Answer{});
    }
};

NetworkStatusLinux::NetworkStatusLinux(std::string statusFile)
    : mStatusFile(std::move(statusFile)) {
    if (mStatusFile.empty()) mImpl = std::make_unique<Impl>();
}

NetworkStatusLinux::~NetworkStatusLinux() = default;

int NetworkStatusLinux::StatusOf(const Answer& answer) {
    if (!answer.answered) return Unknown;
    if (!answer.networkAvailable || answer.connectivity == Connectivity::Local) return Unsatisfied;
    return answer.connectivity == Connectivity::Full ? Satisfied : Unknown;
}

std::string NetworkStatusLinux::LocalAddress() {
    std::string address, hardware;
    Adaptor adaptor(true);
    return adaptor.Get(address, hardware, "") ? address : "";
}

int NetworkStatusLinux::getInternetStatus() {
    if (!mStatusFile.empty()) {
        // Read afresh on each call, so a changed file counts at once. A missing or empty file
        // leaves word empty and gives Unknown.
        std::ifstream in(mStatusFile);
        std::string word;
        in >> word;
        if (word == "up") return Satisfied;
        if (word == "down") return Unsatisfied;
        return Unknown;
    }
    return mImpl->question();
}
