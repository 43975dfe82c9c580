-- wrk script: POST one small chat completion and check every answer.
--   wrk -t4 -c64 -d15s -s bench/chat.lua http://127.0.0.1:<port>
-- BENCH_KEY (environment) is the gateway key; without it no key is sent
-- (straight to the fake upstream).
wrk.method = "POST"
wrk.path = "/v1/chat/completions"
wrk.headers["Content-Type"] = "application/json"
local key = os.getenv("BENCH_KEY")
if key and key ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. key
end
wrk.body = '{"model":"bench","messages":[{"role":"user","content":"ping"}]}'

local bad = 0
response = function(status, headers, body)
  if status ~= 200 or not string.find(body, '"pong"', 1, true) then
    bad = bad + 1
  end
end

done = function(summary, latency, requests)
  io.write(string.format("bad answers: %d\n", bad))
end
