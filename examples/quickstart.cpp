// The C++ quick start of the README: the same as quickstart.c through vediz32.hpp.
#include <iostream>
#include "vediz32.hpp"

int main(int argc, char** argv) {
    vediz32::params p;
    p.classes = {vediz32::record_class(sizeof(double))     // class FS_FIRST_CLASS: doubles,
                     .page_capacity(2048)};                //   pages of 16 KB
    p.work_folder = argc > 1 ? argv[1] : "/tmp";
    auto doc = vediz32::document::create(p);               // failures throw vediz32::error
    auto table = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
    table.view<double>().push_back(2.5);
    const double y = table.view<double>().get(0);
    table.check_in();
    doc.save();
    std::cout << doc.path() << " holds " << y << "\n";
}  // the document closes here, keeping what was saved
