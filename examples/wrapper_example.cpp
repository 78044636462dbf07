// wrapper_example: a small stock list through the C++ wrapper. Makes a document in a scratch
// folder, stores a few items through a typed view, saves, opens the file again, raises every
// count through the byte spans of an update walk, commits, and prints the items.
#include <cstdio>
#include <cstring>
#include <exception>

#include "vediz32.hpp"

namespace {

struct Item {
    char name[16];
    uint32_t count;
};

Item MakeItem(const char* name, uint32_t count) {
    Item it{};
    std::strncpy(it.name, name, sizeof it.name - 1);
    it.count = count;
    return it;
}

}  // namespace

int main(int argc, char** argv) try {
    vediz32::params p;
    p.file_type = 0x5354;
    p.app_version = 0x0100;
    p.classes = {vediz32::record_class(sizeof(Item))};
    p.work_folder = argc > 1 ? argv[1] : ".";
    p.name_prefix = "stock-";

    std::string path;
    {
        auto doc = vediz32::document::create(p);
        path = doc.path();
        auto stock = doc.check_out(doc.make_table(FS_FIRST_CLASS), vediz32::access::write);
        auto items = stock.view<Item>();
        items.push_back(MakeItem("bolts", 120));
        items.push_back(MakeItem("nuts", 80));
        items.push_back(MakeItem("washers", 300));
        std::printf("stored %u items in %s\n", items.size(), path.c_str());
        stock.check_in();
        doc.save();
    }  // closed here, keeping the saved state

    auto doc = vediz32::document::open(path, p);
    auto stock = doc.check_out(doc.root_table(), vediz32::access::write);
    for (vediz32::span<std::byte> rec : stock.records_for_update()) {
        Item it;
        std::memcpy(&it, rec.data(), sizeof it);
        it.count += 10;
        std::memcpy(rec.data(), &it, sizeof it);
    }
    stock.check_in();
    doc.commit();
    std::printf("raised every count by 10 and committed:\n");
    for (const Item& it : doc.check_out(doc.root_table()).view<Item>().to_vector())
        std::printf("  %-10s %u\n", it.name, it.count);
    doc.close(vediz32::on_close::keep);
    std::remove(path.c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "wrapper_example: %s\n", e.what());
    return 1;
}
