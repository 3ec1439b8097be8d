-- Takes of stored items, each id asked for once:
--   wrk -t T ... -s bench/wrk/take.lua http://127.0.0.1:PORT/ -- IDS_FILE T
-- Thread k (from 0) takes the ids on lines k+1, k+1+T, k+1+2T, ... of IDS_FILE, its connections
-- sharing that list. A thread whose ids have run out stops; wrk itself still waits out its
-- duration, which the caller may cut short (SIGINT makes wrk report at once). Prints the line
-- described in tally.lua; only 200s count as takes.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local tally = require("tally")

setup = tally.setup

function init(args)
  tally.init()
  local path, thread_count = args[1], tonumber(args[2])
  assert(path and thread_count, "arguments: IDS_FILE THREADS")
  -- Built before the run, so that the run spends no time formatting requests.
  requests = {}
  local line_number = 0
  for line in io.lines(path) do
    if line ~= "" then
      if line_number % thread_count == thread_index then
        requests[#requests + 1] = wrk.format("GET", "/download/" .. line)
      end
      line_number = line_number + 1
    end
  end
  next_request = 1
end

function request()
  local text = requests[next_request]
  if text ~= nil then
    next_request = next_request + 1
    return text
  end
  -- Out of ids. wrk sends whatever is returned here before the thread stops: the last id again,
  -- already taken, so its reply counts under `other`.
  wrk.thread:stop()
  return requests[#requests] or wrk.format("GET", "/download/none")
end

function response(status)
  tally.count(status)
end

done = tally.report
