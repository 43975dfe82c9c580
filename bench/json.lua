-- wrk script: GET a small JSON route and check every answer.
--   wrk -t4 -c128 -d15s -s bench/json.lua http://127.0.0.1:18080
wrk.method = "GET"
wrk.path = "/v1/bench/json"
wrk.headers["Accept"] = "application/json"

-- Each wrk thread runs its own copy of this script: done() adds up their
-- counts through the threads that setup() saw.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

bad = 0  -- global, so that thread:get can read it

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"code":"1"', 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("bad")
  end
  io.write(string.format("bad answers: %d\n", total))
end
