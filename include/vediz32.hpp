// vediz32.hpp - a header-only C++ interface over vediz32.h (C++17 or later).
//
//   vediz32::params p;
//   p.file_type = 0x4355;
//   p.classes = {vediz32::record_class(sizeof(Item))};   // class FS_FIRST_CLASS, ~16 KB pages
//   p.work_folder = "/data";
//   auto doc = vediz32::document::create(p);
//   auto tid = doc.make_table(FS_FIRST_CLASS);
//   {
//       auto items = doc.check_out(tid, vediz32::access::write);
//       items.view<Item>().push_back(Item{...});
//   }                                                    // checked in here
//   doc.save();
//
// Ownership. A document owns a session and a table owns a check-out; both are move-only, and a
// moved-from object owns nothing. A table's destructor checks it in. A document's destructor
// closes the session keeping the file (FS_CLOSE_KEEP: its saved and committed states stay,
// changes since the last commit or save are dropped), except for a document that holds neither
// a saved nor a committed state, which is closed reverting, so that a document created and
// never stored leaves no file behind. close(on_close) chooses explicitly. Closing a document
// ends its tables' check-outs; their destructors then do nothing.
//
// Errors. Every failing call throws vediz32::error, a std::system_error whose code has the
// vediz32 category: value() is the FSStatus, message() the text FSErrorStr gives. Destructors
// never throw.
//
// Records. A table's records are visited as vediz32::span<std::byte> (std::span under C++20),
// valid only during the visit of that record; a typed view serves trivially copyable record
// types of the table's record size, by value.
//
// Threads. As in vediz32.h: a document and its tables are used by one thread at a time.
#ifndef VEDIZ32_HPP
#define VEDIZ32_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if __cplusplus >= 202002L && defined(__has_include)
#if __has_include(<span>)
#include <span>
#define VEDIZ32_HPP_STD_SPAN 1
#endif
#endif

#include "vediz32.h"

namespace vediz32 {

// ---- spans --------------------------------------------------------------------------------

#ifdef VEDIZ32_HPP_STD_SPAN
template <typename T>
using span = std::span<T>;
#else
// The part of std::span that the wrapper hands out, for C++17.
template <typename T>
class span {
public:
    constexpr span() noexcept = default;
    constexpr span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}
    constexpr T* data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr std::size_t size_bytes() const noexcept { return size_ * sizeof(T); }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T& operator[](std::size_t i) const noexcept { return data_[i]; }
    constexpr T* begin() const noexcept { return data_; }
    constexpr T* end() const noexcept { return data_ + size_; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};
#endif

// ---- errors -------------------------------------------------------------------------------

// The category of VEDIZ32 statuses (and of the platform statuses they pass on).
class status_category : public std::error_category {
public:
    const char* name() const noexcept override { return "vediz32"; }
    std::string message(int value) const override {
        char text[256];
        if (FSErrorStr(static_cast<FSStatus>(value), text, sizeof text) == 1) return text;
        if (value == FSE_OK) return "success";
        static const char digits[] = "0123456789ABCDEF";
        std::string s = "status 0x";
        for (int shift = 12; shift >= 0; shift -= 4) s += digits[(value >> shift) & 0xF];
        return s;
    }
};

inline const std::error_category& category() noexcept {
    static const status_category instance;
    return instance;
}

inline std::error_code make_error_code(FSStatus status) noexcept {
    return std::error_code(static_cast<int>(status), category());
}

// What every failing call throws. what() starts with the operation that failed.
class error : public std::system_error {
public:
    error(FSStatus status, const char* operation)
        : std::system_error(make_error_code(status), operation) {}
    FSStatus status() const noexcept { return static_cast<FSStatus>(code().value()); }
};

// Throws error(status, operation) unless status is FSE_OK.
inline void check(FSStatus status, const char* operation) {
    if (status != FSE_OK) throw error(status, operation);
}

// ---- parameters ---------------------------------------------------------------------------

enum class open_mode : uint32_t {
    normal = FS_OPEN_NORMAL,  // the saved state of a file that was closed properly
    saved = FS_OPEN_SAVED,
    committed = FS_OPEN_COMMITTED,
};

enum class access : int32_t {
    read = FS_CHECKOUT_READ,
    write = FS_CHECKOUT_WRITE,
};

enum class on_close : uint32_t {
    revert = FS_CLOSE_REVERT,
    keep = FS_CLOSE_KEEP,
};

// A caller class, built by name:
//
//   vediz32::record_class(sizeof(Item))                      // plain records, pages of ~16 KB
//   vediz32::record_class(sizeof(Tagged)).rids()             // the last 4 bytes hold the RID
//   vediz32::record_class(sizeof(Row)).page_capacity(64).merge_threshold(16)
//
// Records of record_size bytes. Without page_capacity(), a data page holds as many records as
// fit about 16 KB (default_page_capacity()): small enough that changing a record in place
// rewrites little, large enough that a table of a few million records stays within the index
// (FS_LIMIT_INDEX_REFS data pages). page_capacity(0) bounds a page by the largest page only
// (FS_LIMIT_PAGE_BYTES). With rids(), the library stamps each new record's last 4 bytes with a
// RID. Pages with fewer than merge_threshold() records are merged after deletions (0: never,
// the default). docs/performance.md tells how to choose a capacity.
class record_class {
public:
    // The bytes of page memory a data page holds by default.
    static constexpr uint32_t default_page_bytes = 16384;

    explicit record_class(uint16_t record_size) noexcept {
        entry_.shrinkShift = 5;
        entry_.growShift = 8;
        entry_.recordSize = record_size;
        entry_.pageCapacity = default_page_capacity(record_size);
        entry_.nextRid = 1;
    }

    // Records of record_size bytes to a page of about default_page_bytes, at least one.
    static constexpr uint16_t default_page_capacity(uint16_t record_size) noexcept {
        return record_size == 0 ? 0
               : record_size >= default_page_bytes
                   ? 1
                   : static_cast<uint16_t>(default_page_bytes / record_size);
    }

    record_class& rids(bool on = true) noexcept {
        entry_.classFlags = static_cast<uint16_t>(on ? (entry_.classFlags | FSC_RIDS)
                                                     : (entry_.classFlags & ~FSC_RIDS));
        return *this;
    }
    record_class& page_capacity(uint16_t records) noexcept {
        entry_.pageCapacity = records;
        return *this;
    }
    record_class& merge_threshold(uint16_t records) noexcept {
        entry_.mergeThreshold = records;
        return *this;
    }
    // log2 of the steps in which a page's memory shrinks and grows (5 and 8 by default).
    record_class& granules(uint8_t shrink_shift, uint8_t grow_shift) noexcept {
        entry_.shrinkShift = shrink_shift;
        entry_.growShift = grow_shift;
        return *this;
    }

    uint16_t record_size() const noexcept { return entry_.recordSize; }
    uint16_t capacity() const noexcept { return entry_.pageCapacity; }
    bool has_rids() const noexcept { return (entry_.classFlags & FSC_RIDS) != 0; }

    const FSClassEntry& entry() const noexcept { return entry_; }
    // So that a class stands where an FSClassEntry is wanted (params::classes).
    operator FSClassEntry() const noexcept { return entry_; }

private:
    FSClassEntry entry_{};
};

// What FSFileParams holds, as values. classes[i] is class FS_FIRST_CLASS + i.
struct params {
    uint16_t file_type = 0;     // at open, 0 accepts any file type
    uint16_t app_version = 0;   // high byte major
    uint8_t open_flags = 0;     // FSO_ bits (without FSO_COPYHOOK: there is no hook here)
    std::vector<FSClassEntry> classes;  // at open, empty accepts the file's classes
    uint32_t memory_budget = 0;         // bytes of page memory before pages are purged; 0 = none
    std::string work_folder = ".";      // where new documents and working copies are made
    std::string name_prefix = "vediz-"; // the start of their file names

    // The C parameter block; it points into classes, so it is valid while this object is.
    FSFileParams raw() const {
        FSFileParams p{};
        p.fileType = file_type;
        p.appVersion = app_version;
        p.openFlags = static_cast<uint8_t>(open_flags & ~FSO_COPYHOOK);
        if (classes.size() > FS_LIMIT_CLASSES) throw error(FSE_BADARG, "vediz32::params");
        p.classCount = static_cast<uint8_t>(classes.size());
        p.classes = classes.empty() ? nullptr : classes.data();
        p.memBudget = memory_budget;
        const std::string prefix = work_folder + "/" + name_prefix;
        check(VMMakeSpec(prefix.c_str(), &p.workSpec), "vediz32::params: work folder");
        return p;
    }
};

class document;
class table;

// ---- records ------------------------------------------------------------------------------

namespace detail {

// Walks the records of a lock from the first: each step loads the next chunk when needed.
class record_cursor {
public:
    record_cursor() = default;
    record_cursor(FSLock* lock, bool update) : lock_(lock), update_(update) {
        at_ = static_cast<std::byte*>(FSIxLockQuiet(lock_, 0));
        settle("vediz32: first record");
    }
    std::byte* at() const noexcept { return at_; }
    void next() {
        at_ = static_cast<std::byte*>(FSLockNext(lock_));
        settle("vediz32: next record");
    }

private:
    // A null record with status 0 is the end of the table.
    void settle(const char* operation) {
        if (!at_) {
            check(FSError(lock_), operation);
        } else if (update_) {
            FSDirtyRec(lock_);
        }
    }

    FSLock* lock_ = nullptr;
    bool update_ = false;
    std::byte* at_ = nullptr;
};

// The selection function of a list operation. The C call takes a plain function of the record
// alone, so the caller's predicate is reached through the thread's current selection; a list
// operation run from inside a predicate stacks its own and puts the outer one back. A predicate
// that throws selects nothing more: the exception is kept and thrown again once the C call is
// back.
struct selection {
    std::function<bool(const std::byte*)> pred;
    std::exception_ptr failed;
    selection* outer = nullptr;

    static selection*& current() noexcept {
        static thread_local selection* top = nullptr;
        return top;
    }
    static uint32_t call(void* record) noexcept {
        selection* c = current();
        if (!c || c->failed) return 0;
        try {
            return c->pred(static_cast<const std::byte*>(record)) ? 1u : 0u;
        } catch (...) {
            c->failed = std::current_exception();
            return 0;
        }
    }

    explicit selection(std::function<bool(const std::byte*)> p)
        : pred(std::move(p)), outer(current()) {
        current() = this;
    }
    ~selection() { current() = outer; }
    selection(const selection&) = delete;
    selection& operator=(const selection&) = delete;

    // Throws what the predicate threw, else error(status) unless it is FSE_OK.
    void finish(FSStatus status, const char* operation) const {
        if (failed) std::rethrow_exception(failed);
        check(status, operation);
    }
};

}  // namespace detail

// The records of a table, visited in order as spans of bytes. Only one visit of a table runs at
// a time (its lock holds one chunk); the range lets the chunk go when it is destroyed, so the
// table can be changed again after a loop that ended early.
class record_range {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = span<std::byte>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = span<std::byte>;

        iterator() = default;
        span<std::byte> operator*() const { return span<std::byte>(cursor_->at(), size_); }
        iterator& operator++() {
            cursor_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        // Only the end is compared against: the range is walked once.
        bool operator==(const iterator& o) const { return done() == o.done(); }
        bool operator!=(const iterator& o) const { return !(*this == o); }

    private:
        friend class record_range;
        iterator(detail::record_cursor* c, std::size_t size) : cursor_(c), size_(size) {}
        bool done() const { return !cursor_ || !cursor_->at(); }
        detail::record_cursor* cursor_ = nullptr;
        std::size_t size_ = 0;
    };

    record_range(const record_range&) = delete;
    record_range& operator=(const record_range&) = delete;
    ~record_range() {
        if (lock_) FSUnlock(lock_);
    }

    // Starts the visit; call once.
    iterator begin() {
        cursor_ = detail::record_cursor(lock_, update_);
        return iterator(&cursor_, size_);
    }
    iterator end() { return iterator(); }

private:
    friend class table;
    record_range(FSLock* lock, std::size_t size, bool update)
        : lock_(lock), size_(size), update_(update) {}
    FSLock* lock_;
    std::size_t size_;
    bool update_;
    detail::record_cursor cursor_;
};

// The records of a table, visited in order as references to T. T is a trivially copyable type of
// the table's record size. With a const T the records are read; with a plain T (a write lock
// only) every visited record is marked changed, so what is written through the reference is
// kept. As with record_range, one visit runs at a time and the references are valid only during
// the visit of their record.
template <typename T>
class typed_record_range {
    static_assert(std::is_trivially_copyable<T>::value, "records are stored as bytes");

public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::remove_cv_t<T>;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        iterator() = default;
        T& operator*() const {
            std::byte* at = cursor_->at();
            // Records lie back to back in their page's block; a record of T's size that does
            // not lie on T's alignment cannot be handed out as a T.
            if (reinterpret_cast<std::uintptr_t>(at) % alignof(T) != 0)
                throw error(FSE_BADCLASS, "vediz32::typed_record_range: alignment");
            return *reinterpret_cast<T*>(at);
        }
        T* operator->() const { return &**this; }
        iterator& operator++() {
            cursor_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& o) const { return done() == o.done(); }
        bool operator!=(const iterator& o) const { return !(*this == o); }

    private:
        friend class typed_record_range;
        explicit iterator(detail::record_cursor* c) : cursor_(c) {}
        bool done() const { return !cursor_ || !cursor_->at(); }
        detail::record_cursor* cursor_ = nullptr;
    };

    typed_record_range(const typed_record_range&) = delete;
    typed_record_range& operator=(const typed_record_range&) = delete;
    ~typed_record_range() {
        if (lock_) FSUnlock(lock_);
    }
    iterator begin() {
        cursor_ = detail::record_cursor(lock_, !std::is_const<T>::value);
        return iterator(&cursor_);
    }
    iterator end() { return iterator(); }

private:
    friend class table;
    explicit typed_record_range(FSLock* lock) : lock_(lock) {}
    FSLock* lock_;
    detail::record_cursor cursor_;
};

// A checked-out table. Move-only; the destructor checks it in.
class table {
public:
    table() = default;
    table(table&& o) noexcept
        : lock_(std::exchange(o.lock_, nullptr)), size_(o.size_), access_(o.access_) {}
    table& operator=(table&& o) noexcept {
        if (this != &o) {
            check_in();
            lock_ = std::exchange(o.lock_, nullptr);
            size_ = o.size_;
            access_ = o.access_;
        }
        return *this;
    }
    table(const table&) = delete;
    table& operator=(const table&) = delete;
    ~table() { check_in(); }

    // Ends the check-out now; the table owns nothing afterwards.
    void check_in() noexcept {
        if (lock_) FSCheckIn(std::exchange(lock_, nullptr));
    }

    FSLock* get() const noexcept { return lock_; }
    explicit operator bool() const noexcept { return lock_ != nullptr; }
    vediz32::access mode() const noexcept { return access_; }
    uint32_t size() const noexcept { return FSTableSize(lock_); }
    bool empty() const noexcept { return size() == 0; }
    // Bytes per record: from the document's classes, or measured on the first record when the
    // document was opened without them; 0 for an empty table of such a class, which then can
    // be neither read nor added to (FSE_BADCLASS).
    std::size_t record_size() {
        if (size_ == 0) size_ = measure();
        return size_;
    }

    // The records in order, for reading. Throws on a failed page load.
    record_range records() { return record_range(lock_, need_size(), false); }
    // The records in order, each marked changed when visited: what is written through the spans
    // is kept. Needs a write lock.
    record_range records_for_update() {
        need_write("vediz32::table::records_for_update");
        return record_range(lock_, need_size(), true);
    }

    // Copies n records from rix out.
    std::vector<std::byte> read(uint32_t rix, uint32_t n = 1) {
        std::vector<std::byte> out(static_cast<std::size_t>(n) * need_size());
        if (n != 0) check(FSFillPtr(lock_, rix, n, out.data()), "vediz32::table::read");
        return out;
    }
    // Overwrites the record at rix with record_size() bytes from data. In a class with RIDs the
    // record's RID (its last 4 bytes) is kept.
    void write(uint32_t rix, const void* data) {
        need_write("vediz32::table::write");
        void* at = nullptr;
        check(FSIxLock(lock_, rix, &at, nullptr), "vediz32::table::write");
        std::memcpy(at, data, payload());
        FSDirtyRec(lock_);
        FSUnlock(lock_);
        check(FSError(lock_), "vediz32::table::write");
    }
    // Inserts n records at pos (FS_END_POS: the end) from data, n x record_size() bytes. In a
    // class with RIDs each new record gets its RID in place of its last 4 bytes.
    void insert(int32_t pos, const void* data, uint32_t n = 1) {
        if (n == 0) return;
        const FSStatus st = FSIAddPtr(lock_, pos, n, 0, data);
        if (st != FSE_FAIL) return check(st, "vediz32::table::insert");
        // FSIAddPtr refuses classes with RIDs: make the records, then fill all but their RIDs.
        const uint32_t at = pos == FS_END_POS ? size() : static_cast<uint32_t>(pos);
        check(FSIAddLock(lock_, pos, n, 0, nullptr), "vediz32::table::insert");
        const std::size_t rs = need_size();
        const auto* from = static_cast<const std::byte*>(data);
        std::byte* p = static_cast<std::byte*>(FSIxOldLock(lock_, at, nullptr));
        for (uint32_t i = 0; i < n && p; ++i, from += rs) {
            std::memcpy(p, from, payload());
            FSDirtyRec(lock_);
            p = i + 1 < n ? static_cast<std::byte*>(FSLockNext(lock_)) : p;
        }
        FSStatus failed = p ? FSE_OK : FSError(lock_);
        FSUnlock(lock_);
        if (failed == FSE_OK) failed = FSError(lock_);
        if (failed != FSE_OK) {
            ignore_status(FSIRecOps(lock_, FS_OP_DELETE, at, n, nullptr, 0));
            throw error(failed, "vediz32::table::insert");
        }
    }
    void push_back(const void* data) { insert(FS_END_POS, data, 1); }
    // Deletes n records from rix.
    void erase(uint32_t rix, uint32_t n = 1) {
        check(FSIRecOps(lock_, FS_OP_DELETE, rix, n, nullptr, 0), "vediz32::table::erase");
    }
    // Copies n records from rix to dst at dst_pos (FS_LAST_RIX: the end); dst may be this table.
    void copy_to(table& dst, uint32_t rix, uint32_t n, uint32_t dst_pos = FS_LAST_RIX) {
        check(FSIRecOps(lock_, FS_OP_COPY, rix, n, dst.lock_, dst_pos), "vediz32::table::copy_to");
    }
    // The RID of the record at rix. A table of a class without RIDs throws FSE_BADCLASS; a rix
    // at or beyond the end FSE_RANGE.
    uint32_t rid(uint32_t rix) {
        const uint32_t id = RIX2RID(lock_, rix);
        check(FSError(lock_), "vediz32::table::rid");
        return id;
    }
    // The RIX of the first record that carries rid, or none. One pass over the table; a class
    // without RIDs throws FSE_BADCLASS.
    std::optional<uint32_t> find_rid(uint32_t rid) {
        const uint32_t rix = RID2RIX(lock_, rid);
        const FSStatus st = FSError(lock_);
        if (st == FSE_NORID) return std::nullopt;
        check(st, "vediz32::table::find_rid");
        return rix;
    }
    // Raises the class's RID counter above every RID of this table (records written with RIDs
    // of their own, say). Nothing happens on a class without RIDs.
    void bump_rid_counter() {
        check(FSBumpRIDCounter(lock_), "vediz32::table::bump_rid_counter");
    }

    // ---- list operations: a predicate picks records anywhere in the table. The predicate
    // takes the record as span<const std::byte> (or, in the typed forms, as const T&). It must
    // not change this table or the destination; it may throw, which ends the operation with
    // what was done so far (deleted records stay deleted) and throws that exception.

    // Deletes every record the predicate selects. Needs a write lock.
    template <typename Pred>
    void erase_if(Pred pred) {
        detail::selection sel(bytes_predicate(std::move(pred)));
        sel.finish(FSDelList(lock_, &detail::selection::call, 0), "vediz32::table::erase_if");
    }
    // Copies the selected records, in order, to dst at dst_pos (FS_LAST_RIX: the end); dst may
    // be this table, and the copies are not offered to the predicate. Between two classes with
    // RIDs the copies get new RIDs. dst needs a write lock.
    template <typename Pred>
    void copy_if(Pred pred, table& dst, uint32_t dst_pos = FS_LAST_RIX) {
        detail::selection sel(bytes_predicate(std::move(pred)));
        sel.finish(FSCopyList(lock_, &detail::selection::call, dst.lock_, dst_pos, 0),
                   "vediz32::table::copy_if");
    }
    // Moves the selected records, in order, to dst at dst_pos (FS_LAST_RIX: the end); they
    // keep their RIDs. Both tables need write locks.
    template <typename Pred>
    void move_if(Pred pred, table& dst, uint32_t dst_pos = FS_LAST_RIX) {
        detail::selection sel(bytes_predicate(std::move(pred)));
        sel.finish(FSMoveList(lock_, &detail::selection::call, dst.lock_, dst_pos, 0),
                   "vediz32::table::move_if");
    }
    template <typename T, typename Pred>
    void erase_if(Pred pred) {
        erase_if(typed_predicate<T>(std::move(pred)));
    }
    template <typename T, typename Pred>
    void copy_if(Pred pred, table& dst, uint32_t dst_pos = FS_LAST_RIX) {
        copy_if(typed_predicate<T>(std::move(pred)), dst, dst_pos);
    }
    template <typename T, typename Pred>
    void move_if(Pred pred, table& dst, uint32_t dst_pos = FS_LAST_RIX) {
        move_if(typed_predicate<T>(std::move(pred)), dst, dst_pos);
    }

    // The records as references to T, in order:
    //   for (Item& it : items.records<Item>()) it.count += 1;        // a write lock
    //   for (const Item& it : items.records<const Item>()) total += it.count;
    // A T of another size than the records throws FSE_BADCLASS; a plain T on a read lock
    // FSE_READONLY.
    template <typename T>
    typed_record_range<T> records() {
        if (record_size() != sizeof(T)) throw error(FSE_BADCLASS, "vediz32::table::records");
        if (!std::is_const<T>::value) need_write("vediz32::table::records");
        return typed_record_range<T>(lock_);
    }

    // A typed view: records as values of T, a trivially copyable type of the table's record
    // size (error FSE_BADCLASS otherwise).
    template <typename T>
    class typed_view {
        static_assert(std::is_trivially_copyable<T>::value, "records are copied as bytes");

    public:
        uint32_t size() const noexcept { return t_->size(); }
        T operator[](uint32_t rix) const { return get(rix); }
        T get(uint32_t rix) const {
            T value;
            std::memcpy(&value, t_->read(rix).data(), sizeof(T));
            return value;
        }
        void set(uint32_t rix, const T& value) { t_->write(rix, &value); }
        void push_back(const T& value) { t_->insert(FS_END_POS, &value, 1); }
        void insert(uint32_t rix, const T& value) {
            t_->insert(static_cast<int32_t>(rix), &value, 1);
        }
        // Every record, copied out in one call.
        std::vector<T> to_vector() const {
            std::vector<T> out(size());
            if (!out.empty())
                check(FSFillPtr(t_->lock_, 0, static_cast<uint32_t>(out.size()), out.data()),
                      "vediz32::table::typed_view::to_vector");
            return out;
        }

    private:
        friend class table;
        explicit typed_view(table* t) : t_(t) {}
        table* t_;
    };

    template <typename T>
    typed_view<T> view() {
        if (record_size() != sizeof(T)) throw error(FSE_BADCLASS, "vediz32::table::view");
        return typed_view<T>(this);
    }

private:
    friend class document;
    table(FSLock* lock, std::size_t record_size, vediz32::access a, bool rids)
        : lock_(lock), size_(record_size), access_(a), rids_(rids) {}

    static void ignore_status(FSStatus) noexcept {}  // an undo whose failure has nowhere to go

    template <typename Pred>
    std::function<bool(const std::byte*)> bytes_predicate(Pred pred) {
        const std::size_t rs = need_size();
        return [pred = std::move(pred), rs](const std::byte* r) mutable -> bool {
            return static_cast<bool>(pred(span<const std::byte>(r, rs)));
        };
    }
    template <typename T, typename Pred>
    std::function<bool(span<const std::byte>)> typed_predicate(Pred pred) {
        static_assert(std::is_trivially_copyable<T>::value, "records are copied as bytes");
        if (record_size() != sizeof(T)) throw error(FSE_BADCLASS, "vediz32::table: record type");
        return [pred = std::move(pred)](span<const std::byte> r) mutable -> bool {
            T value;
            std::memcpy(&value, r.data(), sizeof(T));
            return static_cast<bool>(pred(static_cast<const T&>(value)));
        };
    }

    void need_write(const char* operation) const {
        if (access_ != vediz32::access::write) throw error(FSE_READONLY, operation);
    }
    std::size_t need_size() {
        const std::size_t rs = record_size();
        if (rs == 0) throw error(FSE_BADCLASS, "vediz32::table: record size");
        return rs;
    }
    // The bytes of a record that the caller's data fill: all but the RID in a class with RIDs.
    std::size_t payload() {
        const std::size_t rs = need_size();
        return rids_ && rs >= 4 ? rs - 4 : rs;
    }
    // The record size from the records themselves, for a table of a class the document was not
    // told about: the first record is copied out twice, over two different fillings of a buffer
    // that holds the largest record; the bytes the copy wrote are the same in both.
    std::size_t measure() {
        if (!lock_ || empty()) return 0;
        std::vector<unsigned char> zeros(FS_LIMIT_PAGE_BYTES, 0x00);
        std::vector<unsigned char> ones(FS_LIMIT_PAGE_BYTES, 0xFF);
        if (FSFillPtr(lock_, 0, 1, zeros.data()) != FSE_OK) return 0;
        if (FSFillPtr(lock_, 0, 1, ones.data()) != FSE_OK) return 0;
        std::size_t rs = FS_LIMIT_PAGE_BYTES;
        while (rs > 0 && zeros[rs - 1] != ones[rs - 1]) --rs;
        return rs;
    }

    FSLock* lock_ = nullptr;
    std::size_t size_ = 0;
    vediz32::access access_ = vediz32::access::read;
    bool rids_ = false;
};

// ---- documents ----------------------------------------------------------------------------

// An open document file. Move-only; the destructor closes it (see the top of this file).
class document {
public:
    // A new document in params.work_folder; path() names it.
    static document create(const params& p) {
        const FSFileParams raw = p.raw();
        FSSession* s = nullptr;
        check(FSCreate(&raw, &s), "vediz32::document::create");
        return document(s, p);
    }
    // Opens the document at path. use_copy works on a copy in params.work_folder.
    static document open(const std::string& path, const params& p,
                         open_mode mode = open_mode::normal, bool use_copy = false) {
        VMFileSpec spec;
        check(VMMakeSpec(path.c_str(), &spec), "vediz32::document::open: path");
        const FSFileParams raw = p.raw();
        FSSession* s = nullptr;
        check(FSFileOpen(&spec, static_cast<uint32_t>(mode), use_copy ? FS_USE_COPY : FS_IN_PLACE,
                         &raw, &s, nullptr),
              "vediz32::document::open");
        return document(s, p);
    }

    document() = default;
    document(document&& o) noexcept
        : s_(std::exchange(o.s_, nullptr)), classes_(std::move(o.classes_)) {}
    document& operator=(document&& o) noexcept {
        if (this != &o) {
            close_default();
            s_ = std::exchange(o.s_, nullptr);
            classes_ = std::move(o.classes_);
        }
        return *this;
    }
    document(const document&) = delete;
    document& operator=(const document&) = delete;
    ~document() { close_default(); }

    // Closes now, as asked; the document owns nothing afterwards.
    void close(on_close how) noexcept {
        if (s_) FSFileClose(std::exchange(s_, nullptr), static_cast<uint32_t>(how));
    }

    FSSession* get() const noexcept { return s_; }
    explicit operator bool() const noexcept { return s_ != nullptr; }
    // Gives up the session without closing it: the caller closes it with FSFileClose.
    FSSession* release() noexcept { return std::exchange(s_, nullptr); }

    void commit() { check(FSISaveCommit(s_, FS_COMMIT, 0), "vediz32::document::commit"); }
    void save() { check(FSISaveCommit(s_, FS_SAVE, 0), "vediz32::document::save"); }
    // Writes the working state, packed, into the file at path, where it is the saved state; the
    // document goes on with that file. Every table of the document is checked in first, so its
    // table objects own dead check-outs afterwards. The old file is closed as a reverting close
    // leaves it.
    void save_as(const std::string& path) {
        VMFileSpec spec;
        check(VMMakeSpec(path.c_str(), &spec), "vediz32::document::save_as: path");
        check(FSSaveAs(s_, &spec), "vediz32::document::save_as");
    }
    // What a save_as reports while it writes (see save_as below).
    struct save_progress {
        enum class stage { start, written, end };
        stage what = stage::start;
        uint32_t amount = 0;   // bytes of this step (stage::written)
        uint64_t written = 0;  // bytes written so far
        uint32_t total = 0;    // the estimated size of the new file
    };
    // save_as(path) with a callback: it is called once with stage::start before anything is
    // written, where returning false vetoes the save-as (no file is made, the document stays
    // on its file, and save_as gives false); then with stage::written as pages are written and
    // once with stage::end, where its result is not consulted. Gives true when the file was
    // written. An exception of the callback is thrown again once the C call is back: at the
    // start as a veto, later after the save-as finished.
    bool save_as(const std::string& path, std::function<bool(const save_progress&)> on_progress) {
        VMFileSpec spec;
        check(VMMakeSpec(path.c_str(), &spec), "vediz32::document::save_as: path");
        save_as_run run;
        run.callback = std::move(on_progress);
        run.progress.total = packed_size();
        run.outer = save_as_run::current();
        save_as_run::current() = &run;
        const FSStatus st = FSSaveAsExt(&save_as_run::call, reinterpret_cast<uintptr_t>(&run),
                                        s_, &spec);
        save_as_run::current() = run.outer;
        if (run.failed) std::rethrow_exception(run.failed);
        if (run.vetoed) return false;
        check(st, "vediz32::document::save_as");
        return true;
    }
    // What a save_as would write at most, in bytes.
    uint32_t packed_size() const {
        uint32_t bytes = 0;
        check(FSCompSize(s_, &bytes), "vediz32::document::packed_size");
        return bytes;
    }

    // Draws the next RID of class cls from its counter (a RID for a record the caller stamps
    // itself); it reaches the file with the next commit or save.
    uint32_t alloc_rid(uint8_t cls) {
        const uint32_t rid = FSAllocRID(s_, cls);
        if (rid == FS_RID_NONE) {
            const FSStatus st = s_ ? FSError(s_) : FSE_BADSESSION;
            throw error(st != FSE_OK ? st : FSE_BADSESSION, "vediz32::document::alloc_rid");
        }
        return rid;
    }

    uint16_t make_table(uint8_t cls) {
        uint16_t tid = FS_NO_TABLE;
        check(FSMakeTable(s_, cls, &tid), "vediz32::document::make_table");
        return tid;
    }
    void destroy_table(uint16_t tid) {
        check(FSDestroyTable(s_, tid), "vediz32::document::destroy_table");
    }
    uint8_t table_class(uint16_t tid) const {
        uint8_t cls = 0;
        check(FSTableClass(s_, tid, &cls), "vediz32::document::table_class");
        return cls;
    }
    table check_out(uint16_t tid, vediz32::access a = vediz32::access::read) {
        const uint8_t cls = table_class(tid);
        FSLock* lock = nullptr;
        check(FSCheckOut(s_, tid, static_cast<int32_t>(a), &lock), "vediz32::document::check_out");
        const FSClassEntry* c = class_entry(cls);
        return table(lock, c ? c->recordSize : 0, a, c && (c->classFlags & FSC_RIDS));
    }

    uint16_t root_table() const noexcept { return FSRootTable(s_); }
    uint16_t table_slots() const noexcept { return FSTableCount(s_); }
    bool saved() const noexcept { return FSSaved(s_) != 0; }
    bool committed() const noexcept { return FSCommitted(s_) != 0; }
    bool dirty() const noexcept { return FSDirtied(s_) != 0; }
    // The file the session works on.
    std::string path() const {
        const VMFileSpec* spec = s_ ? FSFileSpec(s_) : nullptr;
        const char* p = spec ? VMSpecPath(spec) : nullptr;
        return p ? p : "";
    }

private:
    document(FSSession* s, const params& p) : s_(s), classes_(p.classes) {}

    // The save-as callback's state: the first call carries two file specs and no context, so
    // the run in progress on this thread is found through current().
    struct save_as_run {
        std::function<bool(const save_progress&)> callback;
        save_progress progress;
        bool vetoed = false;
        bool started = false;
        std::exception_ptr failed;
        save_as_run* outer = nullptr;

        static save_as_run*& current() noexcept {
            static thread_local save_as_run* run = nullptr;
            return run;
        }
        static FSStatus call(const void* a, const void* b) noexcept {
            if (a != nullptr) {  // (current file, new file): before anything is written
                save_as_run* r = current();
                if (!r) return FSE_OK;
                r->started = true;
                r->progress.what = save_progress::stage::start;
                bool go = false;
                try {
                    go = !r->callback || r->callback(r->progress);
                } catch (...) {
                    r->failed = std::current_exception();
                }
                if (go && !r->failed) return FSE_OK;
                r->vetoed = true;
                return FSE_FAIL;
            }
            const auto* report = static_cast<const FSProgressReport*>(b);
            if (!report) return FSE_OK;
            auto* r = reinterpret_cast<save_as_run*>(report->context);
            if (!r || !r->callback || r->failed) return FSE_OK;
            save_progress& p = r->progress;
            if (report->event == 0) {  // the start was reported with the veto
                p.total = report->amount;
                return FSE_OK;
            }
            if (report->event == 1) {
                p.what = save_progress::stage::written;
                p.amount = report->amount;
                p.written += report->amount;
            } else {
                p.what = save_progress::stage::end;
                p.amount = 0;
            }
            try {
                r->callback(p);
            } catch (...) {
                r->failed = std::current_exception();
            }
            return FSE_OK;
        }
    };

    const FSClassEntry* class_entry(uint8_t cls) const {
        if (cls < FS_FIRST_CLASS || cls - FS_FIRST_CLASS >= static_cast<int>(classes_.size()))
            return nullptr;
        return &classes_[cls - FS_FIRST_CLASS];
    }
    // Keeps every stored state; a document without one has nothing to keep and is reverted,
    // which deletes a file that was created and never stored.
    void close_default() noexcept {
        if (s_) close(saved() || committed() ? on_close::keep : on_close::revert);
    }

    FSSession* s_ = nullptr;
    std::vector<FSClassEntry> classes_;
};

// ---- table streams ------------------------------------------------------------------------

// A table of a document as a stream of bytes: byte k is record k of a table whose class has
// records of 1 byte. Reads and writes start at the stream's position, which they move; writing
// past the end grows the table. Move-only; the destructor closes the stream (its check-out
// ends), and the table stays in the document. A stream must not outlive its document.
class table_stream {
public:
    // Opens the table tid of doc for reading or for reading and writing.
    static table_stream open(document& doc, uint16_t tid, access a = access::read) {
        table_stream t(doc.get(), tid, FS_FIRST_CLASS);
        check(VMStreamOpen(t.stream_, a == access::write ? 1 : 0), "vediz32::table_stream::open");
        return t;
    }
    // Makes a new table of class cls (records of 1 byte) and opens it for reading and writing.
    static table_stream create(document& doc, uint8_t cls) {
        return open(doc, doc.make_table(cls), access::write);
    }

    table_stream() = default;
    table_stream(table_stream&& o) noexcept
        : stream_(std::exchange(o.stream_, nullptr)), tid_(o.tid_), pos_(o.pos_),
          installed_(std::exchange(o.installed_, false)) {}
    table_stream& operator=(table_stream&& o) noexcept {
        if (this != &o) {
            close();
            stream_ = std::exchange(o.stream_, nullptr);
            tid_ = o.tid_;
            pos_ = o.pos_;
            installed_ = std::exchange(o.installed_, false);
        }
        return *this;
    }
    table_stream(const table_stream&) = delete;
    table_stream& operator=(const table_stream&) = delete;
    ~table_stream() { close(); }

    // Ends the stream now.
    void close() noexcept {
        if (stream_) VMStreamFree(std::exchange(stream_, nullptr));
        if (installed_) {
            FSUninstallSFM();
            installed_ = false;
        }
    }

    uint16_t tid() const noexcept { return tid_; }
    uint32_t size() const { return stream_ ? VMStreamSize(stream_) : 0; }
    uint32_t tell() const noexcept { return pos_; }
    // Moves the position; a position beyond the end is allowed (a write there grows the table
    // with zero bytes in between, a read there reads nothing).
    void seek(uint32_t pos) noexcept { pos_ = pos; }
    // Reads up to n bytes at the position into dst; gives how many were read (fewer at the
    // end of the stream).
    std::size_t read(void* dst, std::size_t n) {
        const uint32_t end = size();
        if (pos_ >= end || n == 0) return 0;
        const uint32_t k = static_cast<uint32_t>(std::min<std::size_t>(n, end - pos_));
        check(VMStreamRead(stream_, pos_, k, dst), "vediz32::table_stream::read");
        pos_ += k;
        return k;
    }
    // Writes n bytes from src at the position.
    void write(const void* src, std::size_t n) {
        if (n == 0) return;
        if (n > FS_LAST_RIX - pos_) throw error(FSE_RANGE, "vediz32::table_stream::write");
        check(VMStreamWrite(stream_, pos_, static_cast<uint32_t>(n), src),
              "vediz32::table_stream::write");
        pos_ += static_cast<uint32_t>(n);
    }
    // Cuts the stream to n bytes, or lengthens it with zero bytes.
    void resize(uint32_t n) {
        check(VMStreamSetSize(stream_, n), "vediz32::table_stream::resize");
    }

private:
    table_stream(FSSession* s, uint16_t tid, uint8_t cls) : tid_(tid) {
        uint16_t type = 0;
        check(FSInstallSFM(&type), "vediz32::table_stream: install");
        installed_ = true;
        const uintptr_t args[3] = {reinterpret_cast<uintptr_t>(s), tid, cls};
        const uint16_t st = VMStreamNew(type, args, &stream_);
        if (st != VME_OK) {
            close();
            throw error(st, "vediz32::table_stream");
        }
    }

    VMStream* stream_ = nullptr;
    uint16_t tid_ = FS_NO_TABLE;
    uint32_t pos_ = 0;
    bool installed_ = false;
};

// ---- file probes --------------------------------------------------------------------------

// What FSFileInfo tells of a document file without opening a session.
struct file_info {
    bool foreign = false;    // written in the other byte order
    bool outdated = false;   // open would convert it (an older format or application version)
    bool writable = false;   // it can be opened for writing
    uint16_t app_version = 0;  // as stored (bytes swapped in a foreign file)
};

// Probes the file at path under p (its file type and application version). Throws for a file
// that is not a document of p's type, or cannot be read. The file's time stamp is kept.
inline file_info probe(const std::string& path, const params& p = params()) {
    VMFileSpec spec;
    check(VMMakeSpec(path.c_str(), &spec), "vediz32::probe: path");
    const FSFileParams raw = p.raw();
    uint32_t foreign = 0, outdated = 0, writable = 0;
    uint16_t app = 0;
    check(FSFileInfo(&spec, &raw, &foreign, &outdated, &writable, &app), "vediz32::probe");
    file_info info;
    info.foreign = foreign != 0;
    info.outdated = outdated != 0;
    info.writable = writable != 0;
    info.app_version = app;
    return info;
}

// True when the file at path can be opened in place for writing under p: a document of p's
// type that open would neither copy nor convert. Never throws for the file itself.
inline bool is_writable(const std::string& path, const params& p = params()) {
    VMFileSpec spec;
    if (VMMakeSpec(path.c_str(), &spec) != VME_OK) return false;
    const FSFileParams raw = p.raw();
    return FSIsFileWriteable(&spec, &raw, nullptr) != 0;
}

}  // namespace vediz32

#endif  // VEDIZ32_HPP
