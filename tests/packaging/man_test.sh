#!/bin/sh
# Checks the manual pages: mandoc's lint finds nothing at warning level or
# above, man renders them without complaint, and every message the daemon's
# source can print appears in quorvend(8).
# With the sampler built, its usage line and its line per block must match
# quorvend-sample(1).
#   man_test.sh SOURCE_DIR [SAMPLER]
# Exit status: 0 passed, 1 failed, 77 skipped (mandoc or man missing).
set -u
source_dir=$1
sampler=${2:-}

. "$(dirname "$0")/skip.sh"
for tool in mandoc man col; do
  command -v $tool >/dev/null 2>&1 ||
    skip "$tool is not installed (Debian packages mandoc, man-db, bsdextrautils)"
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for page in "$source_dir"/man/*.[0-9]; do
  if lint=$(mandoc -T lint -W warning "$page" 2>&1) && [ -z "$lint" ]; then
    echo "ok: mandoc lint $(basename "$page")"
  else
    fail "mandoc lint $(basename "$page"):"; echo "$lint"
  fi
  if complaints=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) && [ -z "$complaints" ]; then
    echo "ok: man -l $(basename "$page")"
  else
    fail "man -l $(basename "$page"):"; echo "$complaints"
  fi
done

# The page as text on lines too long to wrap, so that no message is broken.
text=$(mandoc -T ascii -O width=1000 "$source_dir/man/quorvend.8" | col -b)

# Every literal that the daemon prints: the formats of its standard-error
# lines, syslog line and banner, and the messages of its fatal errors. Each
# is cut at its conversions (%d, %s, %m) and every fixed piece must be in the
# page.
messages_of() {
  cat "$@" | tr '\n' ' ' |
    grep -o -e 'fprintf(stderr, *"[^"]*"' -e 'write_diagnostic("[^"]*"' -e 'error_exit("[^"]*"' \
            -e 'syslog([A-Z_]*, *"[^"]*"' -e 'perror("[^"]*"' -e 'puts("[^"]*"' |
    sed 's/^[^"]*"//; s/"$//; s/\\n//g'
}
# check_documented PAGE_NAME PAGE_TEXT LITERALS
check_documented() {
  [ -n "$3" ] || { echo "FAIL: no messages found for $1"; return 1; }
  echo "$3" | while IFS= read -r literal; do
    echo "$literal" | sed 's/%[-.0-9]*l*[a-z]/\n/g' | while IFS= read -r piece; do
      [ -z "$piece" ] && continue
      case "$2" in
        *"$piece"*) ;;
        *) echo "FAIL: $1 lacks \"$piece\" of the message \"$literal\""; exit 1 ;;
      esac
    done || exit 1
    echo "ok: documented in $1: $literal"
  done
}
daemon_sources=$(ls "$source_dir"/src/*.cc | grep -v '/sample_main\.cc$')
# shellcheck disable=SC2086
check_documented "quorvend(8)" "$text" "$(messages_of $daemon_sources)" ||
  failures=$((failures + 1))
sample_page=$(mandoc -T ascii -O width=1000 "$source_dir/man/quorvend-sample.1" | col -b)
check_documented "quorvend-sample(1)" "$sample_page" \
  "$(messages_of "$source_dir/src/sample_main.cc")" || failures=$((failures + 1))

# The sampler as it runs: the usage line of --help and the pieces of one
# block's line between its numbers.
if [ -n "$sampler" ]; then
  sample_text=$(mandoc -T ascii -O width=1000 "$source_dir/man/quorvend-sample.1" | col -b)
  usage=$("$sampler" --help)
  case "$sample_text" in
    *"$usage"*) echo "ok: documented: $usage" ;;
    *) fail "quorvend-sample(1) lacks the usage line \"$usage\"" ;;
  esac
  # The block line; on a busy machine a bit test's line can come first.
  line=$("$sampler" 1 2>&1 >/dev/null | grep '^block ' | head -n 1)
  # A block a busy machine made fail: its test's name must be documented,
  # and the rest of the line is the passed form's.
  failed_test=$(echo "$line" | sed -n 's/.*health failed (\([a-z ]*\)).*/\1/p')
  if [ -n "$failed_test" ]; then
    case "$sample_text" in
      *"$failed_test"*) echo "ok: documented: the test $failed_test" ;;
      *) fail "quorvend-sample(1) lacks the test \"$failed_test\"" ;;
    esac
    line=$(echo "$line" | sed 's/health failed ([a-z ]*)/health passed/')
  fi
  pieces=$(echo "$line" | sed 's/[0-9][0-9.]*/\n/g' | grep .)
  [ -n "$pieces" ] || fail "the sampler wrote no line for its block"
  before=$failures
  for piece in $(echo "$pieces" | tr ' ' '_'); do
    piece=$(echo "$piece" | tr '_' ' ')
    case "$sample_text" in
      *"$piece"*) ;;
      *) fail "quorvend-sample(1) lacks \"$piece\" of the line \"$line\"" ;;
    esac
  done
  [ "$failures" -eq "$before" ] && echo "ok: documented: $line"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
