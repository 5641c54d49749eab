"""Optional dependencies and the extra of the package that brings each: a missing one is a
one-line ImportError naming the extra to install, not a traceback from deep inside."""
import importlib

# module: (what users know it as, the extra that brings it)
PACKAGES = {
    "PIL": ("Pillow", "images"),
    "pandas": ("pandas", "dataset"),
    "distributed": ("Dask (distributed)", "dataset"),
    "torch": ("PyTorch", "torch"),
}


class MissingExtra(ImportError):
    pass


def require(module, user, extra=None):
    """The imported module, or MissingExtra: "<user> needs <package>: pip install 'iq[<extra>]'"."""
    try:
        return importlib.import_module(module)
    except ImportError:
        package, default_extra = PACKAGES[module]
        raise MissingExtra(f"{user} needs {package}, which is not installed: pip install "
                           f"'iq[{extra or default_extra}]'") from None
