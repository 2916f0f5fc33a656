# Writes a Prometheus text-format page of about `size` bytes, shaped like a
# node exporter's: counters and gauges with labels, and histograms.
# usage: awk -v size=10240 -f gen_page.awk > page.prom
function family(name, type, help) {
  printf "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type
}
function value() { return sprintf("%.9g", rand() * 10 ^ int(rand() * 8)) }
BEGIN {
  srand(7)
  split("idle iowait irq nice softirq steal system user", modes, " ")
  split("0.005 0.01 0.025 0.05 0.1 0.25 0.5 1 2.5 5 10 +Inf", les, " ")
  split("/api/v1/query /api/v1/query_range /api/v1/series /api/v1/labels /metrics /federate", handlers, " ")
  written = 0
  for (round = 0; written < size; round++) {
    pfx = round == 0 ? "" : sprintf("job%d_", round)
    name = pfx "node_cpu_seconds_total"
    family(name, "counter", "Seconds the CPUs spent in each mode.")
    written += 2 * length(name) + 80
    for (cpu = 0; cpu < 4 && written < size; cpu++) for (m = 1; m <= 8; m++) {
      line = sprintf("%s{cpu=\"%d\",mode=\"%s\"} %s", name, cpu, modes[m], value())
      print line; written += length(line) + 1
    }
    name = pfx "node_network_receive_bytes_total"
    family(name, "counter", "Network device statistic receive_bytes.")
    written += 2 * length(name) + 80
    for (d = 0; d < 6 && written < size; d++) {
      line = sprintf("%s{device=\"eth%d\"} %s", name, d, value())
      print line; written += length(line) + 1
    }
    name = pfx "node_filesystem_avail_bytes"
    family(name, "gauge", "Filesystem space available to non-root users in bytes.")
    written += 2 * length(name) + 80
    for (d = 0; d < 5 && written < size; d++) {
      line = sprintf("%s{device=\"/dev/sda%d\",fstype=\"ext4\",mountpoint=\"/srv/data%d\"} %s", name, d, d, value())
      print line; written += length(line) + 1
    }
    name = pfx "http_request_duration_seconds"
    family(name, "histogram", "Latency of HTTP requests by handler.")
    written += 2 * length(name) + 80
    for (h = 1; h <= 6 && written < size; h++) {
      count = 0
      for (b = 1; b <= 12; b++) {
        count += int(rand() * 1000)
        line = sprintf("%s_bucket{handler=\"%s\",method=\"GET\",le=\"%s\"} %d", name, handlers[h], les[b], count)
        print line; written += length(line) + 1
      }
      line = sprintf("%s_sum{handler=\"%s\",method=\"GET\"} %s", name, handlers[h], value())
      print line; written += length(line) + 1
      line = sprintf("%s_count{handler=\"%s\",method=\"GET\"} %d", name, handlers[h], count)
      print line; written += length(line) + 1
    }
  }
}
