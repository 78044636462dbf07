// block_faults.h - failing chosen allocations of movable blocks, for tests of the undo paths.
#ifndef VEDIZ32_TESTS_SUPPORT_BLOCK_FAULTS_H
#define VEDIZ32_TESTS_SUPPORT_BLOCK_FAULTS_H

#include "base/imports.h"

namespace vt {

// While it lives, the nth block allocation or re-size and the one after it fail (so that the
// retry after a purge fails too), or with forever every one from the nth on; every other one
// goes through.
class BlockFaults {
public:
    explicit BlockFaults(uint32_t nth, bool forever = false) {
        real_ = FSVM();
        table_ = *real_;
        table_.GlobalAlloc = Alloc;
        table_.ReAlloc = ReAlloc;
        first_ = nth;
        forever_ = forever;
        calls_ = 0;
        previous_ = FSBindImports(&table_);
    }
    ~BlockFaults() { FSBindImports(previous_); }
    BlockFaults(const BlockFaults&) = delete;
    BlockFaults& operator=(const BlockFaults&) = delete;
    bool Fired() const { return calls_ >= first_; }

private:
    static bool Fail() {
        ++calls_;
        return calls_ >= first_ && (forever_ || calls_ < first_ + 2);
    }
    static HGLOBAL Alloc(uint32_t flags, uint32_t bytes) {
        return Fail() ? 0 : real_->GlobalAlloc(flags, bytes);
    }
    static uint16_t ReAlloc(HGLOBAL* h, uint32_t size) {
        return Fail() ? VME_NOMEM : real_->ReAlloc(h, size);
    }
    static inline const VMTable* real_ = nullptr;
    static inline VMTable table_{};
    static inline uint32_t first_ = 0;
    static inline bool forever_ = false;
    static inline uint32_t calls_ = 0;
    const VMTable* previous_ = nullptr;
};

}  // namespace vt

#endif  // VEDIZ32_TESTS_SUPPORT_BLOCK_FAULTS_H
