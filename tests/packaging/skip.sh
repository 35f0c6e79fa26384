# Sourced by the packaging checks. skip REASON ends a check that cannot run
# here with CTest's skip status 77; CI sets QUORVEND_NO_SKIP=1, and there a
# skipped check is a failed one.
skip() {
  if [ "${QUORVEND_NO_SKIP:-}" = 1 ]; then echo "FAIL: cannot run: $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
