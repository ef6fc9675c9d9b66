"""Zolvex: approximate nearest-neighbour search over float32 vectors.

The types and functions live in the extension module ``_zolvex``; this
package re-exports them, which is where their qualified names point
(``zolvex.Zolvex``, ``zolvex.ZolvexQuery``, ...). Start with
``zolvex_init(path_to_libzolvex, None, None)``, then ``createInstance(dim)``.
"""
from _zolvex import *  # noqa: F401,F403
from _zolvex import __all__  # noqa: F401
