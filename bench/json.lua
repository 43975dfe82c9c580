-- wrk script: GET a small JSON route and check every answer.
--   wrk -t4 -c128 -d15s -s bench/json.lua http://127.0.0.1:18080
wrk.method = "GET"
wrk.path = "/v1/bench/json"
wrk.headers["Accept"] = "application/json"

local bad = 0
response = function(status, headers, body)
  if status ~= 200 or not string.find(body, '"code":"1"', 1, true) then
    bad = bad + 1
  end
end

done = function(summary, latency, requests)
  io.write(string.format("bad answers: %d\n", bad))
end
