#!/usr/bin/env bash
# A real file system whose close fails: on a FUSE mount that fails the
# close of a written file with EIO, as a network file system does when
# its write-back fails, vorn reports "close: Input/output error", the
# other output gets every byte, and the status stays 0.
#   fuse_close_test.sh VORN FILE_SYSTEM ERROR_TEXTS
# FILE_SYSTEM is the test's own, failing_close_fs, built against libfuse3.
set -euo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
vorn=${VORN_BINARY:-$1} file_system=$2 error_texts=$3
if [[ ! -c /dev/fuse ]]; then
	echo "SKIP: this kernel offers no FUSE (/dev/fuse)" >&2
	exit 77
fi
if [[ $(id -u) -ne 0 ]]; then
	echo "SKIP: mounting the test's FUSE file system needs root" >&2
	exit 77
fi
work=$(mktemp -d)
mkdir "$work/mnt"
"$file_system" "$work/mnt" 2>"$work/fs.err" &
fs=$!
cleanup() {
	umount "$work/mnt" 2>/dev/null || true
	wait "$fs" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
	mountpoint -q "$work/mnt" && break
	kill -0 "$fs" 2>/dev/null || { cat "$work/fs.err" >&2; exit 1; }
	sleep 0.1
done
mountpoint -q "$work/mnt" || { echo "FAIL: the FUSE file system never mounted" >&2; exit 1; }

head -c 10000 /dev/urandom >"$work/input"
status=0
# The redirections are made in the process that becomes vorn, so that its
# close is the last of the file's.
# shellcheck disable=SC2016
patiently 10 bash -c 'exec "$0" 3 4 <"$1/input" 3>"$1/mnt/lost" 4>"$1/copy" 2>"$1/err"' \
	"$vorn" "$work" || status=$?
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
((status == 0)) || fail "status $status, not 0"
want=$(message close_failed "$(error_text 5)") # EIO
[[ $(cat "$work/err") == "$want" ]] || fail "stderr is '$(cat "$work/err")', not '$want'"
cmp -s "$work/input" "$work/copy" || fail "descriptor 4 got $(stat -c %s "$work/copy") of 10000 bytes"
cmp -s "$work/input" "$work/mnt/lost" || fail "the FUSE file got $(stat -c %s "$work/mnt/lost") of 10000 bytes"
((failed == 0)) || exit 1
echo "failed close on FUSE: 1 passed, 0 failed"
