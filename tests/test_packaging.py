"""The project as pip builds it: without GoogleTest unless the C++ tests are asked for."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
@pytest.mark.parametrize("tests, configures", [(None, True), ("OFF", True), ("ON", False)],
                         ids=["default", "off", "on"])
def test_googletest_is_looked_for_only_when_the_cpp_tests_are_asked_for(tmp_path, tests, configures):
    # With GoogleTest made unfindable, configuring succeeds exactly when the
    # C++ tests are left out (pip's build, which sets nothing).
    argv = ["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-DORVANE_BUILD_PYTHON=OFF",
            "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"]
    # The generator the builds use: a machine set up by the scripts has no make.
    if shutil.which("ninja"):
        argv += ["-G", "Ninja"]
    if tests is not None:
        argv.append("-DORVANE_BUILD_TESTS=" + tests)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    assert (done.returncode == 0) == configures, done.stdout + done.stderr
    if not configures:
        assert "GTest" in done.stderr
