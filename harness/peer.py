"""The peer daemon the benchmarks measure quorvend against: Debian's
jitterentropy-rngd, fetched with apt-get download and unpacked (or, in the
systemd guests, installed with dpkg -i), never installed on the host. Its
names are given here only; the guests get them from the harness."""

PEER_PACKAGE = "jitterentropy-rngd"
# Its program, as a path in the package (and so in a guest).
PEER_BINARY = f"usr/sbin/{PEER_PACKAGE}"
# Its systemd unit, as the package installs it.
PEER_UNIT = "jitterentropy.service"
