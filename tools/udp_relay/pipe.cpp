/*
 * Decides for each packet whether it is dropped and, if not, when it is delivered. Pipe::admit
 * applies the STUN drop, random loss and queue limit in that order, and the first to match ends
 * the packet's path. The queue holds no packets: mBottleneckFreeNs alone carries its state from
 * one call to the next. Lateness is a separate histogram, filled by add and read by the two
 * queries.
 */
#include "pipe.hpp"

#include <algorithm>
#include <cmath>

namespace qm::relay {

bool isStun(const uint8_t* data, size_t len) {
    // The length test comes first, so the header bytes read below exist.
    if (len < 20 || data[0] > 3) return false;  // RFC 7983: 0..3 is STUN, 20..63 DTLS
    size_t bodyLength = (size_t(data[2]) << 8) | data[3];
    if (bodyLength % 4 != 0 || bodyLength + 20 > len) return false;
    return data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xa4 && data[7] == 0x42;
}

Pipe::Pipe(const PipeConfig& config, uint64_t seed) : mConfig(config), mRandom(seed) {}

bool Pipe::droppingStun(int64_t nowNs) const {
    return mStunToDrop > 0 && (mStunDropUntilNs == 0 || nowNs < mStunDropUntilNs);
}

void Pipe::dropStun(uint64_t count, int64_t untilNs) {
    mStunToDrop = count;
    mStunDropUntilNs = untilNs;
}

Verdict Pipe::admit(int64_t nowNs, size_t len, bool stun, int64_t& deliverAtNs) {
    ++mCounters.in;
    mCounters.bytesIn += len;
    if (stun) {
        ++mCounters.stun;
        if (droppingStun(nowNs)) {
            // Returning here uses no random draw and no bottleneck time.
            --mStunToDrop;
            ++mCounters.droppedStun;
            return Verdict::DropStun;
        }
    }
    // Drawn for every packet, whatever the loss ratio, so that one seed gives the same sequence
    // of draws when only the ratio changes.
    double draw = mUniform(mRandom);
    if (draw < mConfig.lossRatio) {
        ++mCounters.droppedLoss;
        return Verdict::DropLoss;
    }
    int64_t leaveBottleneckNs = nowNs;
    if (mConfig.rateBitsPerSec > 0) {
        // The bytes still waiting are the bottleneck's remaining busy time at its rate.
        int64_t busyNs = std::max<int64_t>(0, mBottleneckFreeNs - nowNs);
        // At 10 Mbit/s, 1 ms of remaining busy time is 1250 bytes.
        auto backlog = uint64_t(double(busyNs) * mConfig.rateBitsPerSec / 8e9);
        if (backlog + len > mConfig.queueBytes) {
            ++mCounters.droppedQueue;
            return Verdict::DropQueue;
        }
        mCounters.maxQueueBytes = std::max<uint64_t>(mCounters.maxQueueBytes, backlog + len);
        auto serialiseNs = int64_t(std::llround(double(len) * 8e9 / mConfig.rateBitsPerSec));
        // An idle bottleneck starts at nowNs, so unused time earns no credit; a busy one appends
        // to its backlog.
        mBottleneckFreeNs = std::max(mBottleneckFreeNs, nowNs) + serialiseNs;
        leaveBottleneckNs = mBottleneckFreeNs;
    }
    deliverAtNs = leaveBottleneckNs + mConfig.delayNs;
    return Verdict::Pass;
}

void Lateness::add(int64_t lateNs) {
    lateNs = std::max<int64_t>(0, lateNs);
    ++mSamples;
    mMaxNs = std::max(mMaxNs, lateNs);
    ++mCounts[std::min<size_t>(size_t(lateNs / kBucketNs), kBuckets - 1)];
}

int64_t Lateness::quantileNs(double q) const {
    if (mSamples == 0) return 0;
    // Rounds up: the median of 5 samples is rank 3.
    auto rank = uint64_t(std::ceil(q * double(mSamples)));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        seen += mCounts[i];
        // The cap keeps a bucket's upper edge from exceeding the largest sample seen.
        if (seen >= rank) return std::min(mMaxNs, int64_t(i + 1) * kBucketNs);
    }
    return mMaxNs;
}

uint64_t Lateness::countAtLeast(int64_t ns) const {
    uint64_t n = 0;
    // For 25000 ns this starts at bucket 2, so samples from 20000 ns count.
    for (size_t i = std::min<size_t>(size_t(std::max<int64_t>(0, ns) / kBucketNs), kBuckets);
         i < kBuckets; ++i)
        n += mCounts[i];
    return n;
}

}  // namespace qm::relay
