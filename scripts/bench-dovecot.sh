#!/usr/bin/env bash
# Runs one of our IMAP load tools against our server and, in the same run,
# against a private Dovecot tuned as operators run it: processes reused
# (service_count = 0) and kept ready (process_min_avail), imap-login in
# high-performance mode, Maildirs taken as its own (maildir_very_dirty_syncs).
# Dovecot lives in a temporary directory (its own
# base_dir, Maildir under it, passwd-file accounts bench, bench1..benchN
# with the password bench-pass), listens on 127.0.0.1 only, and is stopped
# and removed afterwards, also when the tool fails.
#
#   scripts/bench-dovecot.sh [--accounts N] TOOL [TOOL OPTIONS...]
#   scripts/bench-dovecot.sh build/rel/bench/qx_imap_mixedload --seconds 10
#   scripts/bench-dovecot.sh build/rel/bench/qx_imap_costgrowth --runs 3
#   scripts/bench-dovecot.sh build/rel/bench/qx_imap_largemessage
#   scripts/bench-dovecot.sh --accounts 10 build/rel/bench/qx_imap_mailload
#   scripts/bench-dovecot.sh build/rel/bench/qx_imap_loginload
#   scripts/bench-dovecot.sh build/rel/bench/qx_imap_idleload --sessions 1000,10000
#
# Environment: DOVECOT (default /usr/sbin/dovecot), DOVEADM (default
# /usr/bin/doveadm), DOVECOT_PROCESSES (processes kept ready per service,
# default the number of cores), DOVECOT_IMAP_CLIENT_LIMIT (clients per imap
# process, default 1: an imap process blocks on mail I/O), DOVECOT_IMAP_PROCESS_LIMIT
# (imap processes at most, default 12000: with one client each, 10,000 idle
# sessions need as many).
# As root, Dovecot's mail processes run as nobody (it refuses UID 0 for
# mail); otherwise everything runs as the current user.
set -euo pipefail

accounts=200
if [[ "${1:-}" == "--accounts" ]]; then
  accounts=$2
  shift 2
fi
if [[ $# -lt 1 ]]; then
  sed -n '2,25p' "$0" >&2
  exit 2
fi
tool=$1
shift

dovecot=${DOVECOT:-/usr/sbin/dovecot}
doveadm=${DOVEADM:-/usr/bin/doveadm}
processes=${DOVECOT_PROCESSES:-$(nproc)}
imap_client_limit=${DOVECOT_IMAP_CLIENT_LIMIT:-1}
imap_process_limit=${DOVECOT_IMAP_PROCESS_LIMIT:-12000}
[[ -x "$dovecot" ]] || { echo "bench-dovecot: no Dovecot at $dovecot (apt-get install dovecot-imapd)" >&2; exit 1; }

dir=$(mktemp -d /tmp/qx-bench-dovecot-XXXXXX)
conf=$dir/dovecot.conf
started=""
stop_dovecot() {
  if [[ -n "$started" ]]; then
    "$doveadm" -c "$conf" stop >/dev/null 2>&1 || true
    # The master removes its pid file last.
    for _ in $(seq 100); do [[ -e "$dir/run/master.pid" ]] || break; sleep 0.1; done
  fi
  # What Dovecot complained about bears on its figures; the master's note
  # that the stop above killed it does not.
  local complaints
  complaints=$(grep -iE 'warning|error|fatal' "$dir/dovecot.log" 2>/dev/null | grep -v 'Killed with signal 15' || true)
  if [[ -n "$complaints" ]]; then
    echo "bench-dovecot: from Dovecot's log:" >&2
    tail -20 <<<"$complaints" >&2
  fi
  rm -rf "$dir"
}
trap stop_dovecot EXIT

# Dovecot's auth process (its internal user) reads the accounts file and
# the mail user works below the mail root: both must reach into $dir.
chmod 755 "$dir"
mkdir -p "$dir/mail" "$dir/run" "$dir/state"
if [[ $(id -u) -eq 0 ]]; then
  internal_user=dovecot
  login_user=dovenull
  mail_owner=nobody
  chown nobody:nogroup "$dir/mail"
  override="override_fields = uid=nobody gid=nogroup"
else
  internal_user=$(id -un)
  login_user=$(id -un)
  mail_owner=""
  override=""
fi

{
  echo "bench:{PLAIN}bench-pass::::$dir/mail/bench::"
  for i in $(seq 1 "$accounts"); do echo "bench$i:{PLAIN}bench-pass::::$dir/mail/bench$i::"; done
} >"$dir/users"
chmod 644 "$dir/users"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

write_config() {
  cat >"$conf" <<EOF
instance_name = qx-bench-dovecot-$$
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = $internal_user
default_login_user = $login_user
default_process_limit = 2000
default_client_limit = 20000
mail_location = maildir:$dir/mail/%u
# Dovecot is the only one changing these Maildirs once the tools have
# filled them (before its first look): it need not rescan cur/ after
# every change of its own.
maildir_very_dirty_syncs = yes
namespace inbox {
  inbox = yes
  separator = /
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/users
  $override
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $1
  }
  inet_listener imaps {
    port = 0
  }
  # High-performance mode: a few login processes, each serving many clients.
  service_count = 0
  process_min_avail = $processes
  client_limit = 2000
}
service imap {
  service_count = 0
  process_min_avail = $processes
  client_limit = $imap_client_limit
  process_limit = $imap_process_limit
}
protocol imap {
  # The idle load keeps all its sessions on one account from one address.
  mail_max_userip_connections = 20000
}
EOF
}

# A free port can be taken before Dovecot binds it; try a few.
for attempt in 1 2 3; do
  port=$(free_port)
  write_config "$port"
  if "$dovecot" -c "$conf"; then
    started=yes
    for _ in $(seq 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
      sleep 0.1
    done
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  fi
  echo "bench-dovecot: Dovecot did not come up on port $port (attempt $attempt)" >&2
  [[ -n "$started" ]] && "$doveadm" -c "$conf" stop >/dev/null 2>&1 || true
  started=""
  sleep 1
done
[[ -n "$started" ]] || { tail -20 "$dir/dovecot.log" >&2 || true; exit 1; }

args=(--dovecot-port "$port" --dovecot-maildir "$dir/mail")
[[ -n "$mail_owner" ]] && args+=(--dovecot-owner "$mail_owner")
case "$(basename "$tool")" in
  qx_imap_largemessage | qx_imap_idleload) args+=(--dovecot-master-pid "$(cat "$dir/run/master.pid")") ;;
esac
echo "bench-dovecot: $("$dovecot" --version) on 127.0.0.1:$port, $processes ready processes per service" >&2
"$tool" "${args[@]}" "$@"
