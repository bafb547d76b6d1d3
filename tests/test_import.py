"""Each build loads only into the CPython minor version it was made for."""

import importlib.machinery
import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tovanel_core

MODULES = tovanel_core.__all__
OTHER_BUILD = os.environ.get("TOVANEL_OTHER_BUILD")


def _built_modules():
    here = pathlib.Path(tovanel_core.__file__).parent
    return sorted(p.name.split(".")[0] for p in here.glob("*.so"))


def test_every_module_is_built_and_imports():
    built = _built_modules()
    if not os.environ.get("TOVANEL_PARTIAL_BUILD"):
        assert built == sorted(MODULES)
    for name in built:
        assert name in MODULES
        mod = importlib.import_module(f"tovanel_core.{name}")
        assert mod.__name__ == f"tovanel_core.{name}"


def _other_build_files():
    if not OTHER_BUILD:
        return []
    return sorted(pathlib.Path(OTHER_BUILD).glob("*.so"))


@pytest.mark.skipif(not OTHER_BUILD, reason="TOVANEL_OTHER_BUILD not set (make test sets it)")
@pytest.mark.parametrize("path", _other_build_files(), ids=lambda p: p.name.split(".")[0])
def test_foreign_build_refused(path):
    # Run in a child interpreter: a refused import must leave nothing behind and must not
    # disturb this process.
    name = path.name.split(".")[0]
    code = textwrap.dedent(f"""
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader({name!r}, {str(path)!r})
        spec = importlib.util.spec_from_file_location({name!r}, {str(path)!r}, loader=loader)
        try:
            mod = importlib.util.module_from_spec(spec)
            loader.exec_module(mod)
        except ImportError as e:
            print("IMPORTERROR", e)
            print("LEFT", {name!r} in sys.modules)
        else:
            print("LOADED")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "IMPORTERROR" in out.stdout, out.stdout
    assert "LEFT False" in out.stdout
    built_for = "3.12" if sys.version_info[:2] == (3, 10) else "3.10"
    version_text = (f"Python version mismatch: module was compiled for Python {built_for}, but the "
                    f"interpreter version is incompatible: {sys.version}.")
    if built_for == "3.10":
        assert version_text in out.stdout, out.stdout
    else:
        # A 3.12 build needs interpreter symbols that 3.10 does not export (PyObject_Vectorcall
        # among them), so the dynamic loader refuses the file before its entry point can run.
        assert version_text in out.stdout or "undefined symbol" in out.stdout, out.stdout
