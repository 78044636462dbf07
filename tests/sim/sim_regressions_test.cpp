// sim_regressions_test.cpp - traces on which the simulation once failed, shrunk, replayed as
// they were printed. Each must now run clean.
#include <gtest/gtest.h>

#include <vector>

#include "sim/sim.h"

namespace {

// Replays a fixed table of recorded simulation traces and expects a clean outcome from each.
// Regressions() holds the table, pairing each trace with a sentence on the wrong behaviour it once
// showed, and the single test walks it in order, handing each trace to sim::Replay and checking
// the outcome's ok flag. The traces carry their steps in full, so no seed is generated or shrunk
// here. A new case needs only another entry in the table.
struct Regression {
    const char* what;  // what the library did wrong on it
    // Filled by position: first the trace's leading group of numbers, then its steps. A step is an
    // operation with four numbers, and one step in each trace also carries a fault as a further
    // nested group. Reordering the fields of sim::Trace or its steps would therefore change or
    // break the entries below.
    sim::Trace trace;
};

// The traces stay as the simulation prints them.
// clang-format off
const std::vector<Regression>& Regressions() {
    // Built on the first call and kept until the program ends, which is what lets the function
    // hand out a reference. The fault sits on the last step of each trace except the commit one:
    // there a save follows the faulted commit, because the failure showed only in that later save,
    // so dropping the step would empty the case.
    static const std::vector<Regression> all = {
        {"an add whose purge met a failed write returned 0, and records were gone",
         sim::Trace{{{2, 6, 4}, 1}, {
             {sim::Op::kMakeTable, 1958597144u, 1642909833u, 3305194858u, 252931076u},
             {sim::Op::kMakeTable, 2421829219u, 452246296u, 2443838213u, 3617563979u},
             {sim::Op::kMakeTable, 266588390u, 1519683545u, 2108840298u, 2020128449u},
             {sim::Op::kAddHandle, 4133612023u, 1396939890u, 3229928441u, 1027971971u},
             {sim::Op::kMakeTable, 187103748u, 470716670u, 2260948865u, 715611056u},
             {sim::Op::kStreamSize, 1383599570u, 1123231330u, 562909087u, 2333419699u},
             {sim::Op::kSave, 2312895321u, 20196770u, 4110732235u, 3794206276u},
             {sim::Op::kReopen, 1351885756u, 2194229027u, 2138794979u, 3091825819u},
             {sim::Op::kMakeTable, 3751130591u, 3673773212u, 1680223453u, 3864655652u},
             {sim::Op::kAddPtr, 138482318u, 2342229307u, 2146780139u, 793546006u},
             {sim::Op::kAddPtr, 4115037409u, 3679043880u, 843883926u, 3275336851u},
             {sim::Op::kStreamWrite, 4065726492u, 1717359578u, 3959334842u, 2450513645u},
             {sim::Op::kAddZeros, 1035324243u, 1675052638u, 260812477u, 1480761874u},
             {sim::Op::kAddZeros, 3488612117u, 4289603400u, 2027798054u, 3579665911u,
              {sim::Fault::kWrite, 1, 2, 0, 4144424988u}},
         }}},
        {"a BKFlush whose purge met a failed write lost records, and the session went on",
         sim::Trace{{{0, 6, 2, 3}, 6}, {
             {sim::Op::kMakeTable, 4259538051u, 3983124905u, 1009565959u, 2992093047u},
             {sim::Op::kMakeTable, 101356209u, 1746720685u, 1890745789u, 585121955u},
             {sim::Op::kMakeTable, 1070095348u, 2225550452u, 4184608102u, 3293617612u},
             {sim::Op::kAddZeros, 1986580381u, 3742690067u, 3520531660u, 1774446771u},
             {sim::Op::kAddPtr, 2561783335u, 3693123938u, 591961930u, 2652087838u},
             {sim::Op::kFlush, 2119410402u, 3125449466u, 616809391u, 433955790u,
              {sim::Fault::kWrite, 2, 3, 0, 245391251u}},
         }}},
        {"after a commit whose flush failed, every later save was refused",
         sim::Trace{{{1, 0, 2}, 6}, {
             {sim::Op::kCommit, 146764659u, 3221845289u, 2680188370u, 4247126031u,
              {sim::Fault::kFlush, 2, 0, 0, 954017671u}},
             {sim::Op::kSave, 315096729u, 1923688040u, 2015364118u, 3902387977u},
         }}},
        {"an open whose flush after its header failed left the file marked in use",
         sim::Trace{{{2, 4, 6}, 3}, {
             {sim::Op::kReopen, 2222911259u, 13886781u, 1670664549u, 1740609407u,
              {sim::Fault::kFlush, 3, 0, 0, 3988236750u}},
         }}},
        {"a move under failing memory failed and left copies behind",
         sim::Trace{{{6, 1, 7}, 6}, {
             {sim::Op::kMakeTable, 1882271014u, 1391148444u, 1991953052u, 1671476207u},
             {sim::Op::kAddZeros, 2941265261u, 2921356215u, 4265914892u, 3796314665u},
             {sim::Op::kAddZeros, 2162951194u, 1594062678u, 323744804u, 1230054660u},
             {sim::Op::kAddZeros, 745960637u, 1516567863u, 937484484u, 550261911u},
             {sim::Op::kAddZeros, 211012469u, 3654398872u, 2557815946u, 1196632153u},
             {sim::Op::kAddZeros, 2545808200u, 3102969217u, 4259552636u, 2818820902u},
             {sim::Op::kMove, 65984415u, 1158402346u, 1938607293u, 4031567420u,
              {sim::Fault::kMovable, 1, 4, 1, 118960848u}},
         }}},
        {"a growing stream write under failing memory failed and kept the growth",
         sim::Trace{{{5, 1, 7, 6}, 6}, {
             {sim::Op::kMakeTable, 2386762880u, 3163904258u, 2718965880u, 3518711482u},
             {sim::Op::kStreamWrite, 3469807644u, 4248471322u, 328217009u, 3069588005u,
              {sim::Fault::kMovable, 3, 1, 1, 3764697424u}},
         }}},
        {"a power loss in a keeping close left a file that opened in no mode",
         sim::Trace{{{4, 7, 0, 1}, 4}, {
             {sim::Op::kMakeTable, 4275836912u, 3224977387u, 1153136508u, 3288272112u},
             {sim::Op::kAddPtr, 38160445u, 335230730u, 123877995u, 448216133u},
             {sim::Op::kAddFill, 3005972618u, 583375259u, 601594653u, 3110490452u},
             {sim::Op::kCopyList, 732574353u, 3651711093u, 2853260202u, 2382879754u},
             {sim::Op::kReopen, 1154749997u, 2438497802u, 3484086096u, 1197486388u,
              {sim::Fault::kCrash, 1, 3, 0, 323967973u}},
         }}},
    };
    // Returned by reference, so the caller walks the one table without copying its traces.
    return all;
}
// clang-format on

TEST(SimRegression, TracesThatOnceFailedRunClean) {
    for (const Regression& r : Regressions()) {
        // Lasts for one pass of the loop, so a failure is labelled with its own entry's sentence
        // and not with those before it.
        SCOPED_TRACE(r.what);
        const sim::Outcome o = sim::Replay(r.trace);
        // EXPECT, not ASSERT: one failing trace is reported and the rest are still replayed. The
        // o.what printed here comes from this replay, while r.what above is the table's fixed
        // text.
        EXPECT_TRUE(o.ok) << "step " << o.step << ": " << o.kind << ": " << o.what;
    }
}

}  // namespace
