"""The module as Python sees it after import."""

import subprocess
import sys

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
