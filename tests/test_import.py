import importlib

import pytest


@pytest.mark.parametrize(
    "name",
    ["orvane._ondrel2._model_host", "orvane._open", "orvane._p2u.host", "orvane._avatar_core"],
)
def test_native_modules_import(name):
    mod = importlib.import_module(name)
    assert mod.__name__ == name
