import os
import sys

# The package is used from the source tree, without installing anything.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
