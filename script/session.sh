# Sourced by script/test and script/package, which set root. in_session
# COMMAND runs the command through session.py, as a session of its own
# with a TMPDIR of its own, in the background so that a signal to the
# caller is taken at once, and waits for it; end_session, which the
# caller's EXIT trap runs, ends one still running whole and waits for it
# (with TERM: a background job ignores Ctrl-C's INT).
session=""
in_session() {
    /usr/bin/python3 -B -E -s "$root/script/session.py" "$@" &
    session=$!
    session_status=0
    wait "$session" || session_status=$?
    session=""
    return "$session_status"
}
end_session() {
    [ -z "$session" ] || { kill -s TERM "$session" 2>/dev/null; wait "$session"; }
}
# A signal ends the caller through its EXIT trap; once one came, the
# others are ignored, which would cut that trap short.
trap 'trap "" INT TERM HUP; exit 130' INT
trap 'trap "" INT TERM HUP; exit 143' TERM
trap 'trap "" INT TERM HUP; exit 129' HUP
