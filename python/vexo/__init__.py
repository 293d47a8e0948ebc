"""Reading and plotting the recordings that ``vexo-md-dump --record`` writes.

Pure Python on NumPy and pandas (matplotlib for :mod:`vexo.plot`); nothing to build.
"""

__all__ = ["records"]
