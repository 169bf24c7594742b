# Sourced by the scripts that need a window where there may be no display.
# startxvfb DIR: a virtual X server of the caller's own, its display number
# written into DIR; exports DISPLAY and leaves its process id in xvfb, for
# the caller's trap to kill. Fails when the server ends before it is ready.
startxvfb() {
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp 3>"$1/display" >/dev/null 2>&1 &
    xvfb=$!
    while [ ! -s "$1/display" ]; do
        kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; return 1; }
        sleep 0.1
    done
    DISPLAY=":$(cat "$1/display")"
    export DISPLAY
}
