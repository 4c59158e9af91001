"""Loads the PyCorvane extension module that lives in this folder and puts it in this package's place.

The module is installed in a folder of its own, beside its plug-in folder Nodes/, because node
plug-ins are looked for relative to the folder of the module file: in site-packages itself that
search would reach every other package's libraries. Scripts import the extension module itself,
exactly as from a developer build: `import PyCorvane`.
"""
import importlib.machinery
import importlib.util
import os
import sys


def _load_extension():
    folder = os.path.dirname(os.path.abspath(__file__))
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(folder, __name__ + suffix)
        if os.path.isfile(path):
            break
    else:
        raise ImportError("PyCorvane: no extension module %s* for this interpreter in %s" % (__name__, folder),
                          name=__name__)
    loader = importlib.machinery.ExtensionFileLoader(__name__, path)
    module_spec = importlib.util.spec_from_file_location(__name__, path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


sys.modules[__name__] = _load_extension()
