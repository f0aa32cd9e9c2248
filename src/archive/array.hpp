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
#include "../array.hpp"  // the array handle, not this file
#include "codec/read_context.hpp"
#include "error.hpp"
#include "storage/any.hpp"
#include "storage/block.hpp"
#include "storage/compact.hpp"
#include "storage/params.hpp"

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

// ---- arrays ----
//
// The storage of an archive is built with the header's block shape, every dim of it fixed, so
// no `params` field (a block size, free dims) can re-tune it: the table is indexed by that grid
// and no other.  The rest of `params` (read size, codec) shapes the storage's spec.

// The archive at byte `offset` of the file, read into memory; the file is closed on return.
Result<Array<Compact>> read_from_file_section(const std::string& path, uint64_t offset, uint64_t len,
                                              ArrayParams params, bool strict);

// The archive at byte `offset` of the file, memory-mapped; the map lives with the storage.
Result<Array<CompactMmap>> read_from_file_mmap(const std::string& path, uint64_t offset, uint64_t len,
                                               ArrayParams params, bool strict);

// The same two over a descriptor the caller opened (and closes): it reads from `offset` whatever
// its position.
Result<Array<Compact>> read_from_fd_section(int fd, uint64_t offset, uint64_t len, ArrayParams params,
                                            bool strict);
Result<Array<CompactMmap>> read_from_fd_mmap(int fd, uint64_t offset, uint64_t len, ArrayParams params,
                                             bool strict);

// The archive at the stream's position (a Python file-like object through its adapter), read
// into memory; `len` none means up to the end of the stream.  The stream is left wherever the
// last read left it.
Result<Compact> read_from(BufReader& src, std::optional<uint64_t> len, ArrayParams params, bool strict);

// Writes `array` as one archive at the sink's position and flushes the sink.  A compact array
// has its compressed blocks copied as they are (params unused, ctx only for its cancellation
// hook); any other array is compacted block by block straight into the sink with `params`
// resolved against it.  Either way the hook is polled after every block.  Refused before
// anything is written: a dtype the reader could not read back, and (for a compact array) a block
// location outside its data.
Status write_to_with(const Array<ArrayStorageAny>& array, BufWriter& sink, ArrayParams params, ReadContext& ctx);

}  // namespace vek::archive
