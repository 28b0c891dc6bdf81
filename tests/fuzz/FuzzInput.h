// Small helpers for the harnesses: a reader over the fuzzer's bytes and a scratch folder.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    uint8_t Byte() { return mPos < mSize ? mData[mPos++] : 0; }
    template <typename T>
    T Value() {
        T v{};
        const size_t n = std::min(sizeof(T), mSize - mPos);
        std::memcpy(&v, mData + mPos, n);
        mPos += n;
        return v;
    }
    // Bytes up to the next separator byte (0) or the end.
    std::string Piece() {
        const size_t start = mPos;
        while (mPos < mSize && mData[mPos] != 0) ++mPos;
        std::string out(reinterpret_cast<const char*>(mData + start), mPos - start);
        if (mPos < mSize) ++mPos;
        return out;
    }
    std::string Rest() {
        std::string out(reinterpret_cast<const char*>(mData + mPos), mSize - mPos);
        mPos = mSize;
        return out;
    }
    bool Done() const { return mPos >= mSize; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// A fresh, empty folder for one input, removed when the run ends.
class ScratchFolder {
public:
    ScratchFolder() {
        char tmpl[] = "/tmp/qm-fuzz-XXXXXX";
        mPath = mkdtemp(tmpl);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};
