-- 1 KiB uploads, the same body each time, over keep-alive connections:
--   wrk ... -s bench/wrk/upload.lua http://127.0.0.1:PORT/ -- IDS_FILE
-- The bodies of the 200 replies (the new items' ids) are written to IDS_FILE, one a line, for a
-- take run. Prints the line described in tally.lua.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local tally = require("tally")

local kBodySize = 1024

setup = tally.setup

function init(args)
  tally.init()
  ids_path = args[1] or "/dev/null"
  ids = {}
  -- A fixed pseudo-random body: the same bytes in every run and every thread.
  math.randomseed(kBodySize)
  local bytes = {}
  for i = 1, kBodySize do bytes[i] = string.char(math.random(0, 255)) end
  wrk.method = "POST"
  wrk.path = "/upload"
  wrk.body = table.concat(bytes)
  wrk.headers["Content-Type"] = "application/octet-stream"
end

function response(status, headers, body)
  tally.count(status)
  if status == 200 then ids[#ids + 1] = body end
end

function done(summary, latency)
  tally.report(summary, latency)
  -- The ids live in the threads' states; the main state writes them once the run is over.
  local threads = tally.threads()
  if #threads == 0 then return end
  local file = assert(io.open(threads[1]:get("ids_path"), "w"))
  for _, thread in ipairs(threads) do
    for _, id in ipairs(thread:get("ids")) do file:write(id, "\n") end
  end
  file:close()
end
