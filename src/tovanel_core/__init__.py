"""Compiled core of Tovanel.

Extension modules, imported one by one::

    from tovanel_core import disp_core
"""

__all__ = [
    "disp_core",
    "colldisp_core",
    "segdisp_core",
    "pairdist_core",
    "vanhove_core",
    "kshell_core",
]
