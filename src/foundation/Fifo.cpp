/*
 * Queues owned message pointers and hands them one at a time to a consumer on the Fifo's own
 * thread. Post signals mEvent when the queue stops being empty, and Fetch resets it on taking the
 * last message. mQueueLock guards the queue and count, while mConsumerLock is held for the whole
 * of a delivery.
 */
#include "foundation/Fifo.h"

#include <cstdio>

std::string BaseMessage::ToString() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<message><type>%d</type></message>", mType);
    return buf;
}

Fifo::~Fifo() {
    // Detaching first waits out a delivery in progress; messages Run fetches after that are freed.
    // The queue is emptied only once the thread has been joined.
    Callback(nullptr);
    Stop();
    JoinWait();
    std::lock_guard lock(mQueueLock);
    for (BaseMessage* m : mQueue) delete m;
    mQueue.clear();
    mCount = 0;
}

void Fifo::Stop() {
    Thread::Stop();
    // Wakes a Fetch waiting on an empty queue so that it sees the stop.
    mEvent.Signal();
}

bool Fifo::Post(BaseMessage* msg, bool urgent) {
    if (msg == nullptr) return false;
    if (Stopped()) {
        delete msg;
        return false;
    }
    std::lock_guard lock(mQueueLock);
    if (urgent)
        mQueue.push_front(msg);
    else
        mQueue.push_back(msg);
    if (++mCount == 1) mEvent.Signal();
    return true;
}

BaseMessage* Fifo::Fetch() {
    if (Stopped()) return nullptr;
    for (;;) {
        {
            std::lock_guard lock(mQueueLock);
            if (Stopped()) return nullptr;
            if (!mQueue.empty()) {
                BaseMessage* msg = mQueue.front();
                mQueue.pop_front();
                // Reset under the queue lock: a Post cannot slip between the test and the reset.
                if (--mCount == 0) mEvent.Reset();
                return msg;
            }
        }
        mEvent.Wait(Condition::kInfinite);
    }
}

void Fifo::Callback(FifoCallback* consumer) {
    std::lock_guard lock(mConsumerLock);
    mConsumer = consumer;
}

unsigned Fifo::Count() {
    std::lock_guard lock(mQueueLock);
    return mCount;
}

void Fifo::Run() {
    while (!Stopped()) {
        BaseMessage* msg = Fetch();
        if (msg == nullptr) break;
        // Taken after Fetch, so a consumer can be replaced while the thread waits for messages.
        std::lock_guard lock(mConsumerLock);
        if (mConsumer == nullptr) {
            delete msg;
            continue;
        }
        try {
            mConsumer->Callback(msg);
        } catch (...) {
            // A consumer that throws has lost its message; the queue keeps serving the rest.
        }
    }
}
