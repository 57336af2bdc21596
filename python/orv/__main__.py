"""``python -m orv``: the ``orv`` command."""
import sys

from ._cli import main

sys.exit(main())
