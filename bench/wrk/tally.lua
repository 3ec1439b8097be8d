-- Counting shared by the load scripts. Each wrk thread counts its replies in its own globals (wrk
-- gives every thread its own Lua state): `ok` and `other` (any status but 200), the time of its
-- first 200 and of its last. The rate is taken between the first 200 of any thread and the last 200
-- of any thread, over the 200s after each thread's first one, so it leaves out connecting and, in a
-- take run, the time wrk keeps waiting after the ids ran out.
local ffi = require("ffi")

ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } tally_timespec;
int clock_gettime(int clock_id, tally_timespec *now);
]]

local tally = {}
local kClockMonotonic = 1
local now_buffer = ffi.new("tally_timespec")
local threads = {}

-- Seconds on the monotonic clock.
function tally.now()
  ffi.C.clock_gettime(kClockMonotonic, now_buffer)
  return tonumber(now_buffer.tv_sec) + tonumber(now_buffer.tv_nsec) * 1e-9
end

-- For setup(): remembers the thread for the report and numbers it from 0 in `thread_index`.
function tally.setup(thread)
  thread:set("thread_index", #threads)
  threads[#threads + 1] = thread
end

-- The threads seen by setup(), in order.
function tally.threads()
  return threads
end

-- For init(): the thread's counters.
function tally.init()
  ok, other, first_ok, last_ok = 0, 0, nil, nil
end

-- For response(): counts one reply.
function tally.count(status)
  if status ~= 200 then
    other = other + 1
    return
  end
  ok = ok + 1
  local now = tally.now()
  if first_ok == nil then first_ok = now end
  last_ok = now
end

-- For done(summary, latency): prints "result ok=N other=N timed=N seconds=S p50_us=N p99_us=N
-- p999_us=N", where `timed` 200s took `seconds` and the p fields are percentiles of wrk's latency
-- record (microseconds from a request's write to its reply, every reply of the run).
function tally.report(_, latency)
  local total, other_total, timed = 0, 0, 0
  local first, last
  for _, thread in ipairs(threads) do
    local thread_ok, thread_first, thread_last = thread:get("ok"), thread:get("first_ok"), thread:get("last_ok")
    total = total + thread_ok
    other_total = other_total + thread:get("other")
    if thread_first ~= nil then
      timed = timed + thread_ok - 1
      if first == nil or thread_first < first then first = thread_first end
      if last == nil or thread_last > last then last = thread_last end
    end
  end
  local seconds = first ~= nil and (last - first) or 0
  local percentiles = ""
  if latency ~= nil then
    percentiles = string.format(" p50_us=%d p99_us=%d p999_us=%d", latency:percentile(50),
      latency:percentile(99), latency:percentile(99.9))
  end
  print(string.format("result ok=%d other=%d timed=%d seconds=%.6f%s", total, other_total, timed,
    seconds, percentiles))
end

return tally
