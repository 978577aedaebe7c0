#!/usr/bin/env bash
# check-log.sh LOG EXPECT...
#
# Checks a cleaned console log (boot.sh's BASE.log) against expectation
# files, read one after the other as one list. Each expectation line is a
# directive, a blank and its argument:
#
#   = TEXT   a later line of the log is exactly TEXT
#   + TEXT   the line right after the last matched one is exactly TEXT (a
#            lone "+" stands for an empty line)
#   ^ ERE    the line right after the last matched one matches the extended
#            regular expression as a whole
#   ~ ERE    a later line matches the extended regular expression as a whole
#   ! ERE    no line anywhere in the log matches the expression as a whole
#   $        no line after the last matched one holds anything but blanks
#
# Lines beginning with "#" and empty lines are comments. "=", "~", "+" and "^"
# match in order: each search starts after the line the previous one matched.
# Exits 1 after naming the first expectation that failed.
set -euo pipefail
export LC_ALL=C

if [ $# -lt 2 ]; then
  echo "usage: $0 LOG EXPECT..." >&2
  exit 2
fi
log=$1
shift

awk -v logfile="$log" '
  BEGIN {
    n = 0
    while ((getline line < logfile) > 0) lines[++n] = line
    at = 0          # the log line matched last; searches start after it
  }
  function fail(what) {
    printf "check-log: %s:%d: \"%s\": %s (log line %d of %d)\n", FILENAME, FNR, $0, what, at, n
    exit 1
  }
  /^#/ || /^$/ { next }
  {
    op = substr($0, 1, 1)
    arg = substr($0, 3)
    if (op == "=" || op == "~") {
      for (i = at + 1; i <= n; i++)
        if (op == "=" ? lines[i] == arg : lines[i] ~ ("^(" arg ")$")) break
      if (i > n) fail("not found")
      at = i
    } else if (op == "+") {
      if (at + 1 > n || lines[at + 1] != arg) fail("not the next line")
      at++
    } else if (op == "^") {
      if (at + 1 > n || lines[at + 1] !~ ("^(" arg ")$")) fail("not the next line")
      at++
    } else if (op == "!") {
      for (i = 1; i <= n; i++)
        if (lines[i] ~ ("^(" arg ")$")) { at = i; fail("present, but must not be") }
    } else if (op == "$") {
      for (i = at + 1; i <= n; i++)
        if (lines[i] !~ /^[ \t]*$/) { at = i; fail("more output follows") }
    } else {
      fail("unknown directive")
    }
  }
' "$@"
