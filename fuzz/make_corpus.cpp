// Writes the fuzz seed corpus: small valid archives of varied shapes, dtypes, filters, block
// and start offsets.  Every seed starts with the fuzz target's control byte, which puts the
// archive at byte 1 + (control & 7); the bytes between are filler.
#include <cstdio>
#include <fstream>
#include <string>

#include "archive_fixture.hpp"

using namespace vek;
using namespace vek::archive;
using namespace vek::archive::testing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    struct Seed {
        const char* name;
        Sample sample;
        uint8_t offset;
    };
    Sample bits = make_sample({6, 5}, {4, 2}, Dtype::scalar(ScalarKind::U16));
    bits.filters = Filters{Filter::BitShuffle, Filter::ByteShuffle};
    Sample plain = make_sample({9}, {4}, Dtype::scalar(ScalarKind::I8));
    plain.filters = Filters{};
    const DtypeField fields[] = {{"a", 0, Dtype::scalar(ScalarKind::F32)}, {"b", 4, Dtype::scalar(ScalarKind::I16)}};
    const Seed seeds[] = {
        {"odd_blocks_2d", make_sample({5, 3}, {2, 3}), 0},
        {"odd_blocks_2d_unsized_stream", make_sample({5, 3}, {2, 3}), 8 + 2},
        {"zero_dim", make_sample({}, {}, Dtype::scalar(ScalarKind::F64)), 7},
        {"empty_dim", make_sample({4, 0, 3}, {2, 1, 3}), 0},
        {"offset_3", make_sample({7}, {3}, Dtype::scalar(ScalarKind::Bool)), 3},
        {"bit_shuffle", std::move(bits), 5},
        {"no_filters", std::move(plain), 0},
        {"struct", make_sample({3, 4}, {2, 4}, *Dtype::new_struct(fields, {}, 8, 4)), 1},
        {"rank_5", make_sample({2, 3, 2, 2, 3}, {1, 2, 2, 1, 3}, Dtype::scalar(ScalarKind::ComplexF32)), 0},
    };
    for (const Seed& s : seeds) {
        std::vector<uint8_t> prefix(1u + (s.offset & 7), 0xa5);
        prefix[0] = s.offset;
        std::vector<uint8_t> bytes = sample_bytes(s.sample, prefix);
        std::ofstream(dir + "/" + s.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}
