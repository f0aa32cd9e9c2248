// Reading and writing whole arrays as .vek archives.
//
// Three ways in: a file by path read into memory, a file by path memory-mapped, and any byte
// stream (a Python file-like object through its adapter).  All run the same checks in the same
// order; they differ only in where the two sections come from.  The sizes a header claims are
// held against what the source really has before anything is allocated for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/block.hpp"
#include "archive/common.hpp"
#include "archive/stream.hpp"
#include "error.hpp"
#include "storage/block.hpp"

namespace vek::archive {

// An archive's grid and block table, every check passed.
template <class K>
struct ArchiveTable {
    ArchiveGrid grid;
    BlockTable<K> table;
};

// The archive at the reader's position: `len` is the caller's archive length (none: up to the
// end of the source); the source's size, when it knows it, bounds every section too.
Result<ArchiveTable<block_data::Owned>> read_table(BufReader& src, std::optional<uint64_t> len, bool strict);

// The archive at byte `offset` of the file, read into memory.
Result<ArchiveTable<block_data::Owned>> read_table_file(const std::string& path, uint64_t offset, uint64_t len,
                                                        bool strict);

// The archive at byte `offset` of the file: headers read through the file, sections mapped.
Result<ArchiveTable<block_data::Mmap>> read_table_file_mmap(const std::string& path, uint64_t offset, uint64_t len,
                                                            bool strict);

}  // namespace vek::archive
