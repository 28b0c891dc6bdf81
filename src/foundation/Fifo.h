// The single-consumer message queue: a thread that hands each posted message to one consumer.
#pragma once

#include <deque>
#include <string>

#include "foundation/Thread.h"

class BaseMessage {
public:
    explicit BaseMessage(int type = 0) : mType(type) {}
    virtual ~BaseMessage() = default;
    int Type() const { return mType; }
    std::string ToString() const;

protected:
    int mType;
};

class FifoCallback {
public:
    virtual ~FifoCallback() = default;
    // Receives ownership of msg.
    virtual void Callback(BaseMessage* msg) = 0;
};

class Fifo : public Thread {
public:
    Fifo() { mName = "FIFO"; }
    // Finishes the message being handled, stops and joins the thread, frees what is queued.
    ~Fifo() override;

    // Takes ownership of msg. Urgent messages go to the head. False (msg freed) when stopped.
    bool Post(BaseMessage* msg, bool urgent = false);
    // Blocking take for the run loop; null once stopped.
    BaseMessage* Fetch();
    // Sets the consumer; waits until a message being handled is finished.
    void Callback(FifoCallback* consumer);
    unsigned Count();
    void Stop() override;

protected:
    void Run() override;

private:
    Lock mQueueLock;
    std::deque<BaseMessage*> mQueue;
    unsigned mCount = 0;
    Condition mEvent;
    Lock mConsumerLock;
    FifoCallback* mConsumer = nullptr;
};
