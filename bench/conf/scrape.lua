-- wrk script: Prometheus-style scrapes in absolute form, as sent to a proxy.
-- Environment:
--   BENCH_TARGET   host:port of the scraped targets (the URL's port part)
--   BENCH_PATH     URL path, e.g. /10k.prom
--   BENCH_PREFIX   FQDN prefix; scrapes go round-robin over PREFIX1..PREFIXn
--   BENCH_COUNT    n (default 1)
--   BENCH_DISTINCT if "1", every scrape names a new FQDN PREFIX<counter>
--   BENCH_TIMEOUT  X-Prometheus-Scrape-Timeout-Seconds (default 10)
--   BENCH_STOP     if > 0, each wrk thread stops after that many replies
local port = string.match(os.getenv("BENCH_TARGET") or ":9100", ":(%d+)$")
local path = os.getenv("BENCH_PATH") or "/metrics"
local prefix = os.getenv("BENCH_PREFIX") or "127.0.2."
local count = tonumber(os.getenv("BENCH_COUNT") or "1")
local distinct = os.getenv("BENCH_DISTINCT") == "1"
local stop = tonumber(os.getenv("BENCH_STOP") or "0")
local headers = {
  ["Accept"] = "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
  ["User-Agent"] = "Prometheus/2.45.0",
  ["X-Prometheus-Scrape-Timeout-Seconds"] = os.getenv("BENCH_TIMEOUT") or "10",
}

-- Like Prometheus, name the target in the Host field too.
local function scrape(host)
  headers["Host"] = host .. ":" .. port
  return wrk.format("GET", "http://" .. host .. ":" .. port .. path, headers)
end
local cached = {}
for n = 1, count do cached[n] = scrape(prefix .. n) end
local next_index = 0
local thread_id = 0

function setup(thread)
  thread_id = thread_id + 1
  thread:set("thread_id", thread_id)
end

function request()
  next_index = next_index + 1
  if distinct then
    return scrape(prefix .. thread_id .. "-" .. next_index)
  end
  return cached[(next_index - 1) % count + 1]
end

if stop > 0 then
  -- wrk itself runs for its whole -d; SIGINT makes it stop early and still
  -- report. system() ignores SIGINT in wrk while it waits for the shell, so
  -- the shell sends it a little later, in the background ($PPID is wrk).
  local replies = 0
  function response(status, headers, body)
    replies = replies + 1
    if replies == stop then
      wrk.thread:stop()
      os.execute("(sleep 0.2; kill -INT $PPID) &")
    end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d connect_errors=%d read_errors=%d write_errors=%d status_errors=%d timeouts=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
