"""Kelvane launcher."""

import os as _os


def _with_app(path, name):
    """Lets the already-imported package `name` find the app's modules too.

    The launcher's app manager calls this, once the downloaded app's lib
    folder is named by KELVANE_APP_DIR, for every imported package named
    kelvane or below it: `path` is that package's own search-path list. The
    package's folder inside the app's lib folder joins the list once (at the
    end, so the launcher's own modules keep their place), and the import
    system then finds the app's modules as members of the package.
    """
    lib = _os.environ.get("KELVANE_APP_DIR")
    if not lib:
        return path
    folder = _os.path.join(lib, *name.split("."))
    if _os.path.isdir(folder) and folder not in path:
        path.append(folder)
    return path
