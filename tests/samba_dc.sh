#!/bin/sh
# A Samba AD domain controller inside an existing network namespace, for the
# workstation-polling and Samba audit tests. Domain EXAMPLE (example.test),
# Administrator password "Passw0rd!x".
#   samba_dc.sh start <dir> <netns> <interface> <address> [<audit-file>]
#       provisions into <dir>, starts samba (pid in <dir>/samba.pid) and
#       waits until port 445 answers; exit 2 when the packages are missing.
#       With <audit-file>, samba writes its JSON authentication audit there.
#   samba_dc.sh createkey <dir> <netns> <key>    e.g. 'HKU\S-1-5-18'
#   samba_dc.sh adduser <dir> <user> <password>
#       creates a domain user in the DC's database directly (no network
#       logon, so nothing in the audit)
#   samba_dc.sh stop <dir>
set -eu

cmd=$1
dir=$2

case "$cmd" in
start)
    ns=$3; ifname=$4; addr=$5; audit=${6:-}
    for tool in samba samba-tool net rpcclient; do
        command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 2; }
    done
    mkdir -p "$dir/run" "$dir/cache"
    ip netns exec "$ns" samba-tool domain provision --realm=EXAMPLE.TEST --domain=EXAMPLE \
        --server-role=dc --dns-backend=NONE --adminpass='Passw0rd!x' --targetdir="$dir" \
        --host-name=dc1 --host-ip="$addr" --use-rfc2307 \
        --option="interfaces=lo $ifname" --option="bind interfaces only=yes" \
        --option="log file=$dir/samba.log" >"$dir/provision.log" 2>&1
    conf="$dir/etc/smb.conf"
    # No printing. (winbindd stays: smbd needs it to authenticate. Its
    # socket directory is fixed, so only one such DC can run at a time.)
    awk -v run="$dir/run" -v audit="$audit" '
        /^\[printers\]/ { skip = 1; next }
        /^\[/ { skip = 0 }
        skip { next }
        { print }
        /^\[global\]/ {
            print "\tpid directory = " run
            print "\tncalrpc dir = " run "/ncalrpc"
            print "\tload printers = no"
            print "\tdisable spoolss = yes"
            if (audit != "")
                print "\tlog level = 1 auth_json_audit:3@" audit
        }' "$conf" >"$conf.new"
    mv "$conf.new" "$conf"
    ip netns exec "$ns" samba -s "$conf" --foreground --no-process-group >"$dir/samba.out" 2>&1 &
    echo $! >"$dir/samba.pid"
    i=0
    while [ $i -lt 60 ]; do
        if ip netns exec "$ns" timeout 1 bash -c "exec 3<>/dev/tcp/$addr/445" 2>/dev/null; then
            exit 0
        fi
        sleep 0.5
        i=$((i + 1))
    done
    echo "samba did not start" >&2
    exit 1
    ;;
createkey)
    ns=$3; key=$4
    ip netns exec "$ns" net registry createkey "$key" -s "$dir/etc/smb.conf" >/dev/null
    ;;
adduser)
    samba-tool user create "$3" "$4" -s "$dir/etc/smb.conf" >/dev/null
    ;;
stop)
    if [ -f "$dir/samba.pid" ]; then
        pid=$(cat "$dir/samba.pid")
        kill "$pid" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.2; i=$((i + 1)); done
        kill -9 "$pid" 2>/dev/null || true
    fi
    # smbd starts samba-dcerpcd and its workers on demand, outside samba's
    # process tree: end the ones that serve this DC's configuration.
    for p in /proc/[0-9]*; do
        if tr '\0' '\n' 2>/dev/null <"$p/cmdline" | grep -qxF -- "--configfile=$dir/etc/smb.conf"; then
            kill "${p#/proc/}" 2>/dev/null || true
        fi
    done
    ;;
esac
