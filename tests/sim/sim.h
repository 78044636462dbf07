// sim.h - the seeded simulation: random work on a document, with random faults and power losses,
// checked against a model after every call.
//
// A run is a Trace: the caller classes and the first memory budget (Config), and a list of
// Steps. A step names one call that changes a document (or a close and open, a flush of pages,
// a discard of the clean pages) by its Op and four raw numbers, and may carry one fault. The
// numbers are mapped onto valid arguments against the model as it stands when the step runs
// (a table is picked modulo the live tables, a position modulo the table's size, ...), so that
// every sub-list of a trace is a trace too: that is what lets the shrinker drop steps freely.
//
// After every step the runner checks (see sim.cpp for the rules):
//  - status 0: every table of the session equals the model with the call applied;
//  - a failure: every table equals the model before the call, or the session says it cannot go
//    on (FSFatalError), after which it is closed and the run goes on from the stored states;
//  - a step in which no fault fired returns 0;
//  - after a power loss (and a fatal session) every file holds the states that the calls which
//    returned 0 made durable, and opens in each mode; every stored file checks clean.
#ifndef VEDIZ32_TESTS_SIM_SIM_H
#define VEDIZ32_TESTS_SIM_SIM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Op : uint8_t {
    kAddZeros,      // FSIAddLock: a = table, b = position, c = count, d = fit
    kAddFill,       // FSIAddLock with the first record's address, then filled in place
    kAddPtr,        // FSIAddPtr from memory: d % 4 == 0 replaces every record
    kAddHandle,     // FSIAddHandle from a movable block
    kDelete,        // FSIRecOps delete: b = first RIX, c = count
    kCopy,          // FSIRecOps copy: a = source (low half) and destination (high half), d = where
    kMove,          // FSIRecOps move
    kPoke,          // one record changed in place: FSIxLock, FSDirtyRec, FSUnlock
    kDelList,       // FSDelList: b = which records the selection function picks
    kCopyList,      // FSCopyList
    kMoveList,      // FSMoveList
    kStreamWrite,   // a table stream's write: b = position, c = length, d = the bytes
    kStreamSize,    // a table stream's size change: b = the new size
    kMakeTable,     // FSMakeTable: a = class
    kDestroyTable,  // FSDestroyTable
    kCommit,        // FSISaveCommit, commit
    kSave,          // FSISaveCommit, save
    kSaveAs,        // FSSaveAs: a % 3 == 0 onto the session's own file, else to another file
    kFlush,         // BKFlush: a = how many bytes
    kDiscard,       // every clean page's memory taken back by the system
    kReopen,        // FSFileClose (a = keep) then FSFileOpen (b = mode, c = copy and file,
                    // d = budget)
    kCount
};

enum class Fault : uint8_t {
    kNone,
    kRead,   // the platform layer's switches, armed for the nth call of the kind from the
    kWrite,  // start of the step (write and gathered write count as one kind)
    kFlush,
    kSetLength,
    kAlloc,  // fixed memory
    kOpen,
    kCreate,
    kCopy,
    kReAlloc,  // a movable block's re-size
    kMovable,  // a movable block's allocation
    kCrash,    // power loss: see FaultSpec
    kCount
};

// One fault of a step. For the switches: the nth call of the kind from the start of the step
// fails with the kind's status number `status` (an index into the kind's statuses); persistent
// 1 makes every later call of the step fail too (the device heals when the step ends), and for
// movable allocations 2 fails the nth and the next (the retry after a purge). For kCrash: the
// machine stops after the step's nth write (0: after the step), power is lost keeping `status`
// (a VMLossKeep) of what was not made durable, arg seeds the subset or gives the prefix, and
// the run goes on from the file the session was on, opened in mode 1 + persistent % 2.
struct FaultSpec {
    Fault kind = Fault::kNone;
    uint32_t nth = 0;
    uint32_t status = 0;
    uint32_t persistent = 0;
    uint32_t arg = 0;
};

struct Step {
    Op op = Op::kCommit;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    FaultSpec fault{};
};

struct Config {
    std::vector<uint8_t> classes;  // indices into the menu of classes (sim.cpp), 2 to 4
    uint32_t budget = 0;           // index into the menu of memory budgets
};

struct Trace {
    Config config;
    std::vector<Step> steps;
};

struct Outcome {
    bool ok = true;
    size_t step = 0;   // the step whose check failed
    std::string kind;  // which rule: the shrinker keeps a trace that breaks the same one
    std::string what;
};

// The trace of a seed: its config and `steps` steps, from one std::mt19937.
Trace Generate(uint32_t seed, size_t steps);

// Runs the trace from an empty document in a fresh folder and checks every step.
Outcome Replay(const Trace& trace);

// A shorter trace that still breaks the rule `failed` names: the steps after the failing one go,
// then chunks of steps and single steps, then single faults, as long as the trace still fails
// the same way (at most `replays` runs). *last receives the shortened trace's outcome.
Trace Shrink(const Trace& trace, const Outcome& failed, size_t replays, Outcome* last);

// The trace as C++ that a regression test can paste: a sim::Trace initialiser.
std::string Print(const Trace& trace);

// Reads what Print wrote (one step a line); false when the text is not such a trace.
bool Parse(const std::string& text, Trace* trace);

}  // namespace sim

#endif  // VEDIZ32_TESTS_SIM_SIM_H
