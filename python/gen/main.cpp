// vek_iface_gen OUTPUT: writes the interface description records of the module `vek` as a C++
// source of exported data objects, or fails (exit status 1) naming the first fault in the
// description, which stops the build.  Runs without starting an interpreter: it only reads the
// description the module's objects carry.
#include <cstdio>
#include <fstream>

#include "records.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    auto records = vek::iface::build_records(vek::iface::vek_description());
    if (!records) {
        std::fprintf(stderr, "vek interface description: %s\n", records.error().c_str());
        return 1;
    }
    const std::string source = vek::iface::records_source(*records);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << source;
    out.close();
    if (!out) {
        std::fprintf(stderr, "vek interface description: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
