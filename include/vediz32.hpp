// vediz32.hpp - a header-only C++ interface over vediz32.h (C++17 or later).
//
//   vediz32::params p;
//   p.file_type = 0x4355;
//   p.classes = {vediz32::record_class(sizeof(Item))};   // class FS_FIRST_CLASS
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
#include <iterator>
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

// A caller class: records of record_size bytes, at most page_capacity to a data page (0: as many
// as fit the largest page); with rids, the library stamps each record's last 4 bytes with its
// RID; pages with fewer than merge_threshold records are merged after deletions (0: never).
inline FSClassEntry record_class(uint16_t record_size, uint16_t page_capacity = 0,
                                 bool rids = false, uint16_t merge_threshold = 0) {
    FSClassEntry c{};
    c.classFlags = rids ? FSC_RIDS : 0;
    c.shrinkShift = 5;
    c.growShift = 8;
    c.recordSize = record_size;
    c.pageCapacity = page_capacity;
    c.mergeThreshold = merge_threshold;
    c.nextRid = 1;
    return c;
}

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
    // The RID of the record at rix (a class with RIDs).
    uint32_t rid(uint32_t rix) {
        const std::vector<std::byte> r = read(rix);
        uint32_t id;
        std::memcpy(&id, r.data() + r.size() - 4, 4);
        return id;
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
    // What a save_as would write at most, in bytes.
    uint32_t packed_size() const {
        uint32_t bytes = 0;
        check(FSCompSize(s_, &bytes), "vediz32::document::packed_size");
        return bytes;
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

}  // namespace vediz32

#endif  // VEDIZ32_HPP
