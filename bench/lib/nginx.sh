# nginx for the side-by-side rows, shared by bench/run and bench/profile.
# Source it after lib/common.sh. Uses RUN (the work directory), STATIC_PORT
# (the static pages' port), FLEET (extra addresses 127.0.2.1..FLEET the static
# pages also listen on) and USER_LINE ("user root;" when run as root).

declare -A NGINX_PID

# render TEMPLATE OUT NAME PORT WORKERS [UPSTREAM_PORT]: fills in the nginx
# config placeholders.
render() {
  local listen="    listen 127.0.0.1:$STATIC_PORT backlog=4096;"
  for n in $(seq "$FLEET"); do listen+=$'\n'"    listen 127.0.2.$n:$STATIC_PORT;"; done
  awk -v run="$RUN" -v user="$USER_LINE" -v sp="$STATIC_PORT" -v pp="$4" -v name="$3" \
    -v workers="$5" -v up="${6:-}" -v listen="$listen" '{
      gsub(/@RUN@/, run); gsub(/@USER@/, user); gsub(/@STATIC_PORT@/, sp)
      gsub(/@PROXY_PORT@/, pp); gsub(/@NAME@/, name); gsub(/@WORKERS@/, workers)
      gsub(/@UPSTREAM_PORT@/, up); if ($0 ~ /@LISTEN@/) $0 = listen; print }' "$1" >"$2"
}

# start_nginx TEMPLATE NAME PORT WORKERS [CPUS] [UPSTREAM_PORT]: nginx in the
# foreground (master pid in NGINX_PID[NAME]), bound to CPUS if given.
start_nginx() {
  local pin=()
  [ -n "${5:-}" ] && pin=(taskset -c "$5")
  render "$BENCH_ROOT/bench/conf/nginx-$1.conf.in" "$RUN/$2.conf" "$2" "$3" "$4" "${6:-}"
  "${pin[@]}" "$(command -v nginx)" -p "$RUN" -c "$RUN/$2.conf" -e "$RUN/$2-error.log" \
    -g 'daemon off;' >"$RUN/$2.out" 2>&1 &
  track $!
  NGINX_PID[$2]=$!
  wait_port 127.0.0.1 "$3"
}

# nginx_pids NAME: its master and workers, whose CPU a row counts.
nginx_pids() { echo "${NGINX_PID[$1]} $(children "${NGINX_PID[$1]}")"; }
