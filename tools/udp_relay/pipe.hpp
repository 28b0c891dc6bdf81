// One direction of the relay's emulated path, as a model of time with no clock of its own: random
// loss, then a bottleneck that serialises at a fixed rate behind a bounded drop-tail queue, then a
// fixed one-way delay. The caller passes the arrival time and gets the delivery time, so that the
// model can be tested without waiting. See main.cpp for the program around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace qm::relay {

struct PipeConfig {
    int64_t delayNs = 0;          // one-way propagation delay
    double rateBitsPerSec = 0;    // bottleneck rate; 0: no bottleneck (and no queue)
    size_t queueBytes = 1250000;  // bytes that may wait at the bottleneck; more are dropped
    double lossRatio = 0;         // 0..1, drawn per packet
};

enum class Verdict { Pass, DropLoss, DropQueue, DropStun };

struct PipeCounters {
    uint64_t in = 0, out = 0, bytesIn = 0, bytesOut = 0;
    uint64_t droppedLoss = 0, droppedQueue = 0, droppedStun = 0;
    uint64_t droppedNoTarget = 0, droppedSend = 0;  // counted by the program that sends
    uint64_t stun = 0;                              // STUN messages seen
    uint64_t maxQueueBytes = 0;                     // the bottleneck's deepest backlog
};

// True for a STUN message (RFC 5389): a first byte of 0..3, a length that is a multiple of four
// and fits the datagram, and the magic cookie at bytes 4..7. ICE checks, consent checks and their
// answers are all STUN binding messages; DTLS records start with 20..63 and never match.
bool isStun(const uint8_t* data, size_t len);

class Pipe {
public:
    Pipe(const PipeConfig& config, uint64_t seed);

    // A packet of len bytes arriving at nowNs. On Pass, deliverAtNs is when it leaves the far
    // end; deliveries come out in arrival order (the delay is the same for every packet).
    Verdict admit(int64_t nowNs, size_t len, bool stun, int64_t& deliverAtNs);

    // From now, drop the next `count` STUN messages, until untilNs (0: no end in time).
    void dropStun(uint64_t count, int64_t untilNs);
    void stopDroppingStun() { mStunToDrop = 0; }
    bool droppingStun(int64_t nowNs) const;

    void setLoss(double ratio) { mConfig.lossRatio = ratio; }
    const PipeConfig& config() const { return mConfig; }
    PipeCounters& counters() { return mCounters; }
    const PipeCounters& counters() const { return mCounters; }

private:
    PipeConfig mConfig;
    std::mt19937_64 mRandom;
    std::uniform_real_distribution<double> mUniform{0.0, 1.0};
    int64_t mBottleneckFreeNs = 0;  // when the bottleneck finishes what it holds
    uint64_t mStunToDrop = 0;
    int64_t mStunDropUntilNs = 0;
    PipeCounters mCounters;
};

// Scheduling lateness of deliveries (how long after its due time a packet was sent), in 10 µs
// buckets up to 100 ms; later ones share the last bucket, the maximum is kept exactly.
class Lateness {
public:
    void add(int64_t lateNs);
    int64_t maxNs() const { return mMaxNs; }
    int64_t quantileNs(double q) const;       // upper edge of the bucket holding quantile q
    uint64_t countAtLeast(int64_t ns) const;  // samples in the buckets from ns up (ns rounded down)
    uint64_t samples() const { return mSamples; }

private:
    static constexpr int64_t kBucketNs = 10000;
    static constexpr size_t kBuckets = 10000;
    uint64_t mCounts[kBuckets] = {};
    uint64_t mSamples = 0;
    int64_t mMaxNs = 0;
};

}  // namespace qm::relay
