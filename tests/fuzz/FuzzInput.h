// Reads a fuzzer's bytes as typed values, front to back; past the end every value
// is zero, so any input is a complete case.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <typename T>
    T Raw() {
        T value{};
        const size_t n = sizeof(T) < size_ - pos_ ? sizeof(T) : size_ - pos_;
        std::memcpy(&value, data_ + pos_, n);
        pos_ += n;
        return value;
    }
    uint8_t Byte() { return Raw<uint8_t>(); }
    bool Bit() { return Byte() & 1; }
    // A choice in 0 to count - 1.
    uint32_t Pick(uint32_t count) { return count ? Raw<uint16_t>() % count : 0; }
    // 0 to 1 inclusive, in steps of 1/65535.
    double Unit() { return Raw<uint16_t>() / 65535.0; }
    double Between(double low, double high) { return low + (high - low) * Unit(); }
    size_t Remaining() const { return size_ - pos_; }
    const uint8_t* Rest() const { return data_ + pos_; }
    void Skip(size_t n) { pos_ += n < Remaining() ? n : Remaining(); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Stops the run with a message the fuzzer shows with the input that caused it.
#define FUZZ_CHECK(condition, what)                                                  \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::fprintf(stderr, "property broken: %s (%s)\n", what, #condition);    \
            std::abort();                                                            \
        }                                                                            \
    } while (0)
