# Sourced by headless.sh: the JACK server stops under the playing program
# (SIGKILL, as a crash would), and the player goes on. With a restart, a new
# server of the same name comes up at another rate and the player picks the
# audio device again in the options window. Times are read off the program's
# log, whose stamps and `date` share the wall clock.

now_ms() { date +%s%3N; }

# log_ms <line>: the wall-clock milliseconds of a "[hh:mm:ss.zzz] ..." line of today.
log_ms() {
    [[ $1 =~ ^\[([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{3})\] ]] || return 1
    local midnight
    midnight="$(date -d 'today 00:00:00' +%s)"
    echo $(((midnight + 10#${BASH_REMATCH[1]} * 3600 + 10#${BASH_REMATCH[2]} * 60 + 10#${BASH_REMATCH[3]}) * 1000 + 10#${BASH_REMATCH[4]}))
}

# await_log <text> <from line> <seconds>: the first line of the program's log
# after line <from> that holds <text>, once there; empty at the deadline.
await_log() {
    local i line
    for ((i = 0; i < $3 * 20; i++)); do
        line="$(tail -n "+$(($2 + 1))" "$CONFIG/log.txt" 2>/dev/null | grep -F -m 1 -- "$1" || true)"
        [[ -n $line ]] && { echo "$line"; return; }
        sleep 0.05
    done
}

log_lines() { wc -l <"$CONFIG/log.txt"; }

# await_ball yes|no: waits up to 10 s for the /3 ball to be drawn lit or
# not; the milliseconds it took, or nothing. Only the ball's square is
# looked at, so that each look is quick.
await_ball() {
    local start i lit
    start="$(now_ms)"
    for ((i = 0; i < 400; i++)); do
        import -window root -crop "160x160+$((${ball%,*} - 80))+$((${ball#*,} - 80))" +repage "$OUT/ball.png"
        lit=no
        [[ -n $(find_colour "$OUT/ball.png" "$(qcolor "$colour" lighter 130)") ]] && lit=yes
        [[ $lit == "$1" ]] && { echo $(($(now_ms) - start)); return; }
    done
}

# step_patch <arrow icon> <key>: clicks that patch arrow and prints the
# patch that loaded as <key> and the milliseconds it took as <key>_ms.
step_patch() {
    local arrow from ms line
    import -window root "$OUT/server.png"
    arrow="$(find_icon "$OUT/server.png" "$ROOT/resources/$1.png")"
    if [[ -z $arrow ]]; then
        failures+=("no patch arrow ($1) after the server stopped")
        return
    fi
    from="$(log_lines)"
    ms="$(now_ms)"
    xdotool mousemove --sync "${arrow%,*}" "${arrow#*,}" click 1
    line="$(await_log "Voice patch loaded:" "$from" 20)"
    if [[ -n $line ]]; then
        out "$2_ms" $(($(log_ms "$line") - ms))
        out "$2" "$(sed -n 's/.*Voice patch loaded: "\(.*\)"$/\1/p' <<<"$line")"
    else
        failures+=("no patch loaded by $1 after the server stopped")
    fi
    [[ -z $(window_id "$APP_NAME") ]] || failures+=("a box stands after the patch change by $1")
}

start_jackd() {
    local i
    jackd --no-realtime -n "$JACK_SERVER" -d dummy -r "$1" -p 256 >>"$OUT/jackd.log" 2>&1 &
    JACKD_PID=$!
    for ((i = 0; ; i++)); do
        jack_lsp 2>/dev/null | grep -qx 'system:playback_1' && return 0
        kill -0 "$JACKD_PID" 2>/dev/null || return 1
        [[ $i -lt 150 ]] || return 1
        sleep 0.1
    done
}

server_scenario() {
    local from line killed ms box options geometry x y i id
    from="$(log_lines)"
    killed="$(now_ms)"
    kill -KILL "$JACKD_PID" 2>/dev/null || true
    wait "$JACKD_PID" 2>/dev/null || true
    JACKD_PID=""
    log "killed the JACK server"

    # Told once, with the cause.
    line="$(await_log "The JACK server has stopped" "$from" 10)"
    if [[ -z $line ]]; then
        failures+=("the program did not say that the JACK server stopped")
        out server_told no
        return
    fi
    out server_told yes
    out server_seen_ms $(($(log_ms "$line") - killed))
    box="$(await_window "$APP_NAME")"
    if [[ -z $box ]]; then
        failures+=("no box about the stopped JACK server")
    else
        answer_box "$box" || failures+=("the box about the stopped JACK server stayed after Return")
    fi

    # A click: the sounding ball goes dark, and the next one lights it with its card.
    xdotool mousemove --sync "${ball%,*}" "${ball#*,}" click 1
    ms="$(await_ball no)"
    [[ -n $ms ]] || failures+=("the ball did not go dark on a click after the server stopped")
    xdotool mousemove --sync "${ball%,*}" "${ball#*,}" click 1
    ms="$(await_ball yes)"
    if [[ -n $ms ]]; then out click_lit_ms "$ms"; else failures+=("the ball did not light on a click after the server stopped"); fi

    # A patch change, by the right arrow: Sine to Bell.
    step_patch arrowright patch_loaded
    [[ $SERVER_RESTART -eq 1 ]] || return 0
    # Back to Sine, whose one partial the recording below is measured by.
    step_patch arrowleft patch_back

    start_jackd 44100 || { failures+=("the JACK server did not start again"); return; }
    log "started the JACK server again at 44100 Hz"
    # The audio device menu, picked in the options window as the player would.
    timeout 5 xdotool windowfocus --sync "$window" key ctrl+comma || true
    options=""
    for ((i = 0; i < 100; i++)); do
        for id in $(xdotool search --onlyvisible --pid "$PROGRAM_PID" 2>/dev/null); do
            [[ $(xdotool getwindowname "$id" 2>/dev/null) == "$APP_NAME" ]] && options="$id"
        done
        [[ -n $options ]] && break
        sleep 0.1
    done
    if [[ -z $options ]]; then
        failures+=("no options window after the server came back")
        return
    fi
    geometry="$(window_geometry "$options")"
    x="${geometry%%,*}"
    y="$(cut -d, -f2 <<<"$geometry")"
    from="$(log_lines)"
    # The menu stands right of "Audio Device", in the second row of the first tab.
    xdotool mousemove --sync $((x + 280)) $((y + 82)) click 1
    sleep 0.5
    ms="$(now_ms)"
    xdotool key Return
    line="$(await_log "PaStream started" "$from" 20)"
    if [[ -n $line ]]; then
        out recovered_ms $(($(log_ms "$line") - ms))
    else
        failures+=("no stream started after the device was picked again")
    fi
    timeout 5 xdotool windowfocus --sync "$options" key Escape || true
    record_and_measure recording_after frequency_after
}
