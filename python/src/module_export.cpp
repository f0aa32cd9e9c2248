/*
 * Holds the one slot table that both module entry points read. PyModExport_vek returns it as is.
 * PyInit_vek looks up the execution step, lock flag, name and docstring in it through export_slot
 * to build a multi-phase definition, which PyModuleDef_Init returns.
 */
#include "module_export.hpp"

#include "module.hpp"

namespace vek {

namespace {

// Gives the table a plain function address that calls module_exec.
int exec_slot(PyObject* module) { return module_exec(module); }

constexpr ExportAbi EXPORT_ABI{1, 0, EXPORT_ABI_FREE_THREADED};

const ExportSlot EXPORT_SLOTS[] = {
    {ExportSlotId::Exec, reinterpret_cast<void*>(&exec_slot)},
    {ExportSlotId::Abi, const_cast<ExportAbi*>(&EXPORT_ABI)},
    {ExportSlotId::Gil, reinterpret_cast<void*>(EXPORT_GIL_NOT_USED)},
    {ExportSlotId::Name, const_cast<char*>("vek")},
    {ExportSlotId::Doc, const_cast<char*>(module_doc())},
    {ExportSlotId::End, nullptr},
};

}  // namespace

// A linear scan that ends at the End slot. An id not in the table yields null.
void* export_slot(ExportSlotId id) {
    for (const ExportSlot& s : EXPORT_SLOTS) {
        if (s.id == id) return s.value;
        if (s.id == ExportSlotId::End) break;
    }
    return nullptr;
}

}  // namespace vek

const vek::ExportSlot* PyModExport_vek(void) { return vek::EXPORT_SLOTS; }

PyMODINIT_FUNC PyInit_vek(void) {
    using vek::ExportSlotId;
    using vek::export_slot;
    // Static, so the slots and definition outlive this call. The Py_mod_gil entry is compiled only
    // where the interpreter defines it.
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, export_slot(ExportSlotId::Exec)},
#ifdef Py_mod_gil
        {Py_mod_gil, export_slot(ExportSlotId::Gil) ? Py_MOD_GIL_NOT_USED : Py_MOD_GIL_USED},
#endif
        {0, nullptr},
    };
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT,
        static_cast<const char*>(export_slot(ExportSlotId::Name)),
        static_cast<const char*>(export_slot(ExportSlotId::Doc)),
        0,        // m_size: the module keeps no state
        nullptr,  // m_methods: functions are added by the execution step
        slots,
        nullptr,
        nullptr,
        nullptr,
    };
    return PyModuleDef_Init(&def);
}
