"""scripts/contrib-sources.sh: the apt entries the set-up adds to reach Debian's CUDA toolkit,
derived from the machine's own sources file in its own format."""
import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "contrib-sources.sh")

# A key written into the sources file itself: a field of many lines, kept whole in the output.
KEY = """\
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR7lsJKQXd2gZKLhKYGSjW2
 -----END PGP PUBLIC KEY BLOCK-----
"""

DEB822 = f"""\
# the machine's mirror
Types: deb deb-src
URIs: file:///srv/mirror/debian
Suites: bookworm bookworm-updates
Components: main
Architectures: amd64
{KEY}
Types: deb
URIs: file:///srv/mirror/debian-security
Suites: bookworm-security
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: file:///srv/off
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: file:///srv/sources-only
Suites: bookworm
Components: main

Types: deb
URIs: file:///srv/complete
Suites: bookworm
Components: main contrib non-free
"""

DEB822_ADDED = f"""\
Types: deb
URIs: file:///srv/mirror/debian
Suites: bookworm bookworm-updates
Components: contrib non-free
Architectures: amd64
{KEY}
Types: deb
URIs: file:///srv/mirror/debian-security
Suites: bookworm-security
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

ONE_LINE = """\
# the machine's mirror
deb file:///srv/mirror/debian bookworm main
deb-src file:///srv/mirror/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:///srv/mirror/debian bookworm-updates main contrib
deb file:///srv/other bookworm extra
deb file:///srv/complete bookworm main contrib non-free
"""

ONE_LINE_ADDED = """\
deb file:///srv/mirror/debian bookworm contrib non-free
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:///srv/mirror/debian bookworm-updates non-free
"""


@pytest.mark.parametrize("name,sources,added", [
    ("debian.sources", DEB822, DEB822_ADDED),
    ("sources.list", ONE_LINE, ONE_LINE_ADDED),
    ("debian.sources", "Types: deb\nURIs: file:///srv/m\nSuites: bookworm\nComponents: main contrib non-free\n", ""),
])
def test_adds_contrib_and_non_free_beside_main(tmp_path, name, sources, added):
    path = tmp_path / name
    path.write_text(sources)
    out = subprocess.run(["bash", SCRIPT, str(path)], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout == added
