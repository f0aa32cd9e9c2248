"""The module as Python sees it after import."""

import ctypes
import importlib.util
import subprocess
import sys
import types

import pytest

import vek


def test_version_and_build_profile_are_str():
    assert vek.__version__ == "0.0.6"
    assert vek._build_profile == "release"
    assert type(vek.__version__) is str and type(vek._build_profile) is str


def test_all_lists_registered_names_in_order():
    # Functions and the class join this list, before the two attributes, as they are registered.
    assert vek.__all__[-2:] == ["__version__", "_build_profile"]
    assert type(vek.__all__) is list
    assert len(vek.__all__) == len(set(vek.__all__))
    for name in vek.__all__:
        assert hasattr(vek, name), name


def test_star_import_binds_exactly_all():
    code = "from vek import *; print(sorted(k for k in dir() if not k.startswith('__') or k == '__version__'))"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert eval(out) == sorted(vek.__all__)


def test_module_has_docs():
    assert vek.__doc__.startswith("Block-compressed, lazily evaluated n-dimensional arrays")


def test_panic_is_a_base_exception_outside_exception():
    assert issubclass(vek.Panic, BaseException)
    assert not issubclass(vek.Panic, Exception)
    assert vek.Panic.__module__ == "vek" and vek.Panic.__name__ == "Panic"
    assert "Panic" not in vek.__all__
    assert str(vek.Panic("attempt to divide by zero")) == "attempt to divide by zero"
    # `except Exception` lets it through; only a BaseException handler (or its own) stops it.
    with pytest.raises(vek.Panic):
        try:
            raise vek.Panic("x")
        except Exception:
            pytest.fail("a panic was caught as an Exception")


def test_second_module_object_is_registered_afresh():
    # Importing again after removal from sys.modules makes a new module object and runs the
    # execution step on it; the panic class is shared by the whole process.
    code = (
        "import sys, vek\n"
        "first = vek.__all__\n"
        "del sys.modules['vek']\n"
        "import vek as again\n"
        "assert again.__all__ == first, again.__all__\n"
        "assert again.Panic is vek.Panic\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


class _Slot(ctypes.Structure):
    _fields_ = [("id", ctypes.c_int32), ("value", ctypes.c_void_p)]


class _Abi(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint16), ("minor", ctypes.c_uint16), ("flags", ctypes.c_uint32)]


# The export table's slot ids and flags, as module_export.hpp defines them.
EXPORT_END, EXPORT_EXEC, EXPORT_ABI, EXPORT_GIL, EXPORT_NAME, EXPORT_DOC = range(6)
ABI_FREE_THREADED = 1
GIL_NOT_USED = 1


def _library():
    # PyDLL: the calls below keep the interpreter lock, which the execution step needs.
    return ctypes.PyDLL(importlib.util.find_spec("vek").origin)


def test_export_slot_table():
    export = _library().PyModExport_vek
    export.restype = ctypes.c_void_p
    table = (_Slot * 6).from_address(export())
    assert [s.id for s in table] == [EXPORT_EXEC, EXPORT_ABI, EXPORT_GIL, EXPORT_NAME, EXPORT_DOC, EXPORT_END]
    abi = _Abi.from_address(table[1].value)
    assert (abi.major, abi.minor, abi.flags) == (1, 0, ABI_FREE_THREADED)
    assert table[2].value == GIL_NOT_USED
    assert ctypes.string_at(table[3].value) == b"vek"
    assert ctypes.string_at(table[4].value).decode() == vek.__doc__
    assert table[5].value is None

    # The execution step of the table registers a fresh module exactly as the import did.
    exec_step = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(table[0].value)
    fresh = types.ModuleType("vek")
    assert exec_step(fresh) == 0
    assert fresh.__all__ == vek.__all__ and fresh.Array is vek.Array
    assert fresh.add.__text_signature__ == vek.add.__text_signature__


def test_init_takes_its_definition_from_the_export_table():
    lib = _library()
    lib.PyModExport_vek.restype = ctypes.c_void_p
    lib.PyInit_vek.restype = ctypes.c_void_p
    table = (_Slot * 6).from_address(lib.PyModExport_vek())
    # PyModuleDef: the base (object header, m_init, m_index, m_copy), then m_name, m_doc,
    # m_size, m_methods, m_slots.
    words = (ctypes.c_void_p * 10).from_address(lib.PyInit_vek())
    assert words[5] == table[3].value and words[6] == table[4].value
    assert (words[7] or 0, words[8]) == (0, None)
    first = _Slot.from_address(words[9])
    assert (first.id, first.value) == (2, table[0].value)  # 2: Py_mod_exec
