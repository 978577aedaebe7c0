# Shared by the command-line test scripts; sourced, not run.
#   begin_checks WORKDIR   a fresh, empty work directory becomes the current one
#   fail MESSAGE...        counts a failed check and says why
#   end_checks NAME        the verdict: exit status 1 after any failure
failures=0

begin_checks() {
  rm -rf "$1"
  mkdir -p "$1"
  cd "$1"
}

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

end_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}
