-- wrk script of bench/review-intake.sh: POSTs signed GitHub push webhooks.
--   BENCH_BODIES  file of "<signature> <body>" lines (bench/review-intake.mjs)
--   BENCH_PATH    the project's webhook path
--   BENCH_DELIVERY when set: the first body only, always with this delivery
--                  ID (the duplicate path); otherwise each request takes a
--                  body of its own, threads taking alternate lines.
-- At the end: answers by kind; "repeated bodies" > 0 means the file was too
-- short for the run and some answers were duplicates.
local threads = {}
local nthreads = 0

function setup(thread)
  thread:set("tid", nthreads)
  nthreads = nthreads + 1
  table.insert(threads, thread)
end

local sigs, bodies = {}, {}
local n, next_i = 0, 0
-- Globals, so that done() can read them from every thread.
wrapped, accepted, duplicate, refused = 0, 0, 0, 0
local path = os.getenv("BENCH_PATH")
local delivery = os.getenv("BENCH_DELIVERY") or ""

function init(args)
  local total = tonumber(os.getenv("BENCH_THREADS") or "1")
  local i = 0
  for line in io.lines(os.getenv("BENCH_BODIES")) do
    if delivery ~= "" and n > 0 then break end
    if delivery ~= "" or i % total == tid then
      local sp = string.find(line, " ", 1, true)
      n = n + 1
      sigs[n] = string.sub(line, 1, sp - 1)
      bodies[n] = string.sub(line, sp + 1)
    end
    i = i + 1
  end
end

function request()
  next_i = next_i + 1
  if next_i > n then
    next_i = 1
    if delivery == "" then wrapped = wrapped + 1 end
  end
  local headers = {
    ["Content-Type"] = "application/json",
    ["X-GitHub-Event"] = "push",
    ["X-Hub-Signature-256"] = sigs[next_i],
  }
  if delivery ~= "" then headers["X-GitHub-Delivery"] = delivery end
  return wrk.format("POST", path, headers, bodies[next_i])
end

function response(status, headers, body)
  if status ~= 202 or not string.find(body, '"code":"1"', 1, true) then
    refused = refused + 1
  elseif string.find(body, '"duplicate":true', 1, true) then
    duplicate = duplicate + 1
  else
    accepted = accepted + 1
  end
end

function done(summary, latency, requests)
  local a, d, r, w = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    a = a + t:get("accepted")
    d = d + t:get("duplicate")
    r = r + t:get("refused")
    w = w + t:get("wrapped")
  end
  local secs = summary.duration / 1e6
  io.write(string.format("new tasks: %d (%.0f/s), duplicates: %d (%.0f/s), refused: %d, repeated bodies: %d\n",
    a, a / secs, d, d / secs, r, w))
  io.write(string.format("latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
