#!/usr/bin/env bash
# Creates (setup) or removes (cleanup) the accounts the tests act as. Without
# root it does nothing, and the tests that need these accounts skip. With
# TARN_KEEP_TEST_USERS set, cleanup keeps them (for several test runs at once).
set -u
[ "$(id -u)" -eq 0 ] || exit 0

groups=(tarn_t_staff tarn_t_admins)
# name:gecos:supplementary groups
users=("tarn_t_alice:Alice Liddell:tarn_t_staff" "tarn_t_bob::" "tarn_t_admin:Ada Admin:tarn_t_admins")

# One tool at a time rewrites the account files (tests/support/test_support.h,
# RunAccountTool): tools run in parallel could drop each other's entries.
exec 9>/run/tarn-test-accounts.lock
flock 9

case "${1:-}" in
  setup)
    for g in "${groups[@]}"; do getent group "$g" >/dev/null || groupadd "$g" || exit 1; done
    for entry in "${users[@]}"; do
      IFS=: read -r name gecos extra <<<"$entry"
      if ! getent passwd "$name" >/dev/null; then
        useradd -M -d /nonexistent -s /usr/sbin/nologin -c "$gecos" ${extra:+-G "$extra"} "$name" || exit 1
      elif [ -n "$extra" ]; then
        # An account kept from an earlier run may have lost a group since.
        usermod -aG "$extra" "$name" || exit 1
      fi
    done
    ;;
  cleanup)
    [ -n "${TARN_KEEP_TEST_USERS:-}" ] && exit 0
    for entry in "${users[@]}"; do userdel "${entry%%:*}" 2>/dev/null; done
    for g in "${groups[@]}"; do groupdel "$g" 2>/dev/null; done
    ;;
  *)
    echo "usage: $0 setup|cleanup" >&2
    exit 2
    ;;
esac
exit 0
