// A C++ program outside the source tree, built against an installed VEDIZ32 through the
// wrapper: it stores a record, saves, reopens and reads it back. Argument: a scratch folder.
#include <cstdio>

#include "vediz32.hpp"

int main(int argc, char** argv) try {
    if (argc < 2) return 2;
    vediz32::params p;
    p.classes = {vediz32::record_class(sizeof(double))};
    p.work_folder = argv[1];
    std::string path;
    {
        auto doc = vediz32::document::create(p);
        path = doc.path();
        doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write)
            .view<double>()
            .push_back(2.5);
        doc.save();
    }
    auto doc = vediz32::document::open(path, p);
    const double back = doc.check_out(doc.root_table()).view<double>().get(0);
    doc.close(vediz32::on_close::keep);
    std::remove(path.c_str());
    if (back != 2.5) return 1;
    std::puts("consumer C++ wrapper: ok");
    return 0;
} catch (const vediz32::error& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
}
