// The module's entry points: PyInit_vek, which the interpreter calls, and PyModExport_vek with
// the export slot table that interpreters with slot-based module export read.
//
// The interpreter this module is built for has no such export: it never calls PyModExport_vek
// and defines no slot ids, ABI record or lock flag for it.  The table therefore uses ids and an
// ABI record of our own (below).  It is the one place where the execution step, the name and
// the docstring are chosen: PyInit_vek builds its module definition from it, so the two entry
// points cannot disagree.
#pragma once

#include "util/python.hpp"

#include <cstdint>

namespace vek {

// Slot ids of the export table, in the order the table lists them.
enum class ExportSlotId : int32_t {
    End = 0,   // closes the table; value null
    Exec = 1,  // int (*)(PyObject* module): the execution step
    Abi = 2,   // const ExportAbi*
    Gil = 3,   // EXPORT_GIL_NOT_USED: the module does not need the global interpreter lock
    Name = 4,  // const char*: "vek"
    Doc = 5,   // const char*: the module docstring
};

struct ExportSlot {
    ExportSlotId id;
    void* value;
};

// The ABI the module declares: version major.minor and flags.
struct ExportAbi {
    uint16_t major;
    uint16_t minor;
    uint32_t flags;
};
inline constexpr uint32_t EXPORT_ABI_FREE_THREADED = 1;
inline constexpr uintptr_t EXPORT_GIL_NOT_USED = 1;

// The value of the table's slot `id`; null when it has none.
void* export_slot(ExportSlotId id);

}  // namespace vek

extern "C" {
// The export slot table, closed by an End slot.
__attribute__((visibility("default"))) const vek::ExportSlot* PyModExport_vek(void);
PyMODINIT_FUNC PyInit_vek(void);
}
