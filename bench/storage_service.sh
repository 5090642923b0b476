# Shared by the benchmark scripts (sourced): start the local storage service and
# mint a bearer token it accepts.

# start_storage_service OUT_FILE SERVICE ARGS...: starts SERVICE ARGS... in the
# background, waits (bounded) for its "listening" line, and sets SERVICE_PID and PORT.
start_storage_service() {
  local out=$1 service=$2
  shift 2
  "$service" "$@" > "$out" &
  SERVICE_PID=$!
  local i=0
  until grep -q '^listening ' "$out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -le 200 ] || { echo "the storage service did not start" >&2; exit 1; }
    sleep 0.05
  done
  PORT=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
}

# bench_token: an unsigned token of the local identity service's form for the demo
# project, valid for an hour (the service checks iss, aud and exp).
bench_token() {
  python3 -c '
import base64, json, time
b = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).rstrip(b"=").decode()
now = int(time.time())
print(b({"alg": "none", "typ": "JWT"}) + "." + b({"iss": "https://securetoken.google.com/demo-talvero",
      "aud": "demo-talvero", "sub": "bench", "iat": now, "exp": now + 3600}) + ".")'
}
