#!/usr/bin/env bash
# Runs a command where the name service lists COUNT more users and groups,
# without touching the real account files: in a private mount namespace,
# copies of /etc/passwd and /etc/group with the extra lines are mounted over
# the originals; the mounts end with the command, the copies with this script.
#   with_many_accounts.sh COUNT COMMAND [ARGS...]   (needs root)
# Users tarn_p_NNNNN (full name "Picker NNNNN", uid and gid 200000+N), groups
# tarn_pg_NNNNN (gid 200000+N).
set -euo pipefail
count=$1
shift
scratch=$(mktemp -d /tmp/tarn-accounts-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cp /etc/passwd "$scratch/passwd"
cp /etc/group "$scratch/group"
awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++)
  printf "tarn_p_%05d:x:%d:%d:Picker %05d,,,:/nonexistent:/usr/sbin/nologin\n", i, 200000 + i, 200000 + i, i }' \
  >>"$scratch/passwd"
awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "tarn_pg_%05d:x:%d:\n", i, 200000 + i }' >>"$scratch/group"
chmod 0644 "$scratch/passwd" "$scratch/group"
# Mounts made in the namespace stay in it (unshare makes them private). A
# tool that renames a new /etc/passwd or /etc/group into place meanwhile
# would leave the mount on the old file, out of the path: the command runs
# under the lock the tests' account tools take (RunAccountTool).
flock /run/tarn-test-accounts.lock unshare --mount --propagation private -- sh -c \
  'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/group" /etc/group && shift && exec "$@"' \
  sh "$scratch" "$@"
