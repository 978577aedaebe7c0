# shellcheck shell=sh
# shellcheck disable=SC2154 # zqimage, make_bare and make_payloads are set by the script that sources this
# Shared by the command-line test scripts; sourced, not run.
#   begin_checks WORKDIR   a fresh, empty work directory becomes the current one
#   fail MESSAGE...        counts a failed check and says why
#   end_checks NAME        the verdict: exit status 1 after any failure, the
#                          work directory kept (and named) for a look; after
#                          none it is removed, outputs and all
#   expect_error ...       a refused zqimage command (below)
#   scratch_tmpdir         TMPDIR becomes the work directory's empty scratch
#   card_inputs            the inputs of the card tests (below)
#   card_files DISK        every file on a card's partition, one path a line, sorted
#   extract DISK PATH      a file of a card's partition to stdout
#   le32 FILE OFFSET       the 32-bit little-endian number at OFFSET of FILE
failures=0

begin_checks() {
  rm -rf "$1"
  mkdir -p "$1"
  cd "$1" || exit
  checks_dir=$(pwd)
}

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

end_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s); the outputs stay in $checks_dir" >&2
    exit 1
  fi
  cd /
  rm -rf "$checks_dir"
  echo "$1: all checks passed"
}

# expect_error WHAT PATTERN OUT ARGS...: non-zero exit, PATTERN on stderr,
# OUT untouched (it holds "old" before) and no temporary file beside it
# (.zqimage-PID-XXXXXX, or a stray OUT.*).
expect_error() {
  what=$1; pattern=$2; out=$3; shift 3
  echo old > "$out"
  if "$zqimage" "$@" > stdout.txt 2> stderr.txt; then
    fail "$what: exit status 0"
  fi
  grep -q -- "$pattern" stderr.txt || fail "$what: no '$pattern' in: $(cat stderr.txt)"
  [ "$(cat "$out")" = old ] || fail "$what: $out was changed"
  ls "$out".* > /dev/null 2>&1 && fail "$what: temporary file left: $(ls "$out".*)"
  ls -A "$(dirname "$out")" | grep -q '^\.zqimage-' &&
    fail "$what: temporary file left: $(ls -A "$(dirname "$out")" | grep '^\.zqimage-')"
  rm -f "$out"
}

# scratch_tmpdir: every run's scratch directory goes to scratch in the work
# directory, so the test sees one left behind.
scratch_tmpdir() {
  mkdir "$checks_dir/scratch"
  TMPDIR=$checks_dir/scratch
  export TMPDIR
}

# card_inputs: mtools quiet about the partition's geometry, bare.efi, the
# simulator's payloads and boot.efi, the kernel alone packed (it boots
# without root pager and root task, with warnings).
card_inputs() {
  export MTOOLS_SKIP_CHECK=1
  "$make_bare" bare.efi
  "$make_payloads" .
  "$zqimage" pack -o boot.efi --bootstrap bare.efi --module kernel:kernel.elf 2> pack.err
}

# card_files DISK: every file on the FAT partition at 1 MiB of DISK (as
# zqimage sdcard lays it out), one path a line, sorted.
card_files() { mdir -i "$1@@1M" -/ -b :: | grep -v '/$' | sed 's|^::/||' | sort; }

# extract DISK PATH: a file of the FAT partition at 1 MiB of DISK to stdout.
extract() { mtype -i "$1@@1M" "::$2"; }

# le32 FILE OFFSET: the 32-bit little-endian number at OFFSET of FILE.
le32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
