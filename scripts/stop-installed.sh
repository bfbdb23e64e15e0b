#!/usr/bin/env bash
# Stops the daemon that scripts/install.sh started from this clone, and waits until it has ended:
# only that one (its pid file names a process running this clone's program, other than the one
# named before the install, in $RUXOD_PID_BEFORE). .ci/run calls it at its end, also when a step
# failed. Run from the clone's top folder.
pid=$(cat /var/run/ruxod.pid 2>/dev/null || true)
[ -n "$pid" ] && [ "$pid" != "${RUXOD_PID_BEFORE:-}" ] || exit 0
[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$PWD/build-install/bin/ruxod" ] || exit 0
kill "$pid" 2>/dev/null || exit 0
for _ in $(seq 150); do
    [ -d "/proc/$pid" ] || exit 0
    sleep 0.1
done
echo "stop-installed: the installed daemon (pid $pid) has not ended 15 s after SIGTERM" >&2
exit 1
