-- wrk script for the scale-out demo: requests of several kinds, every answer
-- compared with the one its request must get: relays and conversions byte
-- for byte with reference bodies (the conversions' fetched once before the
-- load), error answers by their exact text. Run with one connection per
-- thread (-t equal to -c), so that an answer belongs to the request its
-- thread sent last.
--
-- A run ends cleanly when the file STOP appears: each thread sends nothing
-- more after its next answer and creates STOP.<thread>, so that the caller
-- can wait for every thread and then interrupt wrk with nothing in flight.
-- Every request sent has then been answered, and wrk's count of requests is
-- exact, to be set against what HAProxy counted.
--   DATA=dir UPSTREAM=host:port KINDS=all|convert STOP=file wrk -tN -cN -dD -s check.lua URL

local data = os.getenv("DATA") or "."
local upstream = os.getenv("UPSTREAM") or "127.0.0.1:1"
local onlyConversions = os.getenv("KINDS") == "convert"
local stopFile = os.getenv("STOP") or "/nonexistent"

local function slurp(name)
  local f = assert(io.open(data .. "/" .. name, "rb"))
  local bytes = f:read("*a")
  f:close()
  return bytes
end

local function fetchOf(path) return '{"img":"http://' .. upstream .. path .. '"}' end

local textType = "text/plain; charset=utf-8"
-- {kind, request body, status, Content-Type, exact body}
local table_ = {
  {"convert-lossy", fetchOf("/file/lossy.webp"), 200, "image/png", slurp("lossy.png")},
  {"convert-lossless", fetchOf("/file/lossless.webp"), 200, "image/png", slurp("lossless.png")},
}
if not onlyConversions then
  local relay = slurp("relay.bin")
  for _, row in ipairs({
    {"relay", fetchOf("/file/relay.bin"), 200, "application/octet-stream", relay},
    {"relay", fetchOf("/file/relay.bin"), 200, "application/octet-stream", relay},
    {"relay", fetchOf("/file/relay.bin"), 200, "application/octet-stream", relay},
    {"bad-json", '{"img": ', 400, textType, "Invalid request\n"},
    {"not-an-object", '["http://x/"]', 400, textType, "Invalid request\n"},
    {"ftp-scheme", '{"img":"ftp://' .. upstream .. '/x"}', 400, textType, "Failed to fetch image\n"},
    {"upstream-404", fetchOf("/status/404"), 400, textType, "Image URL returned non-200\n"},
    {"broken-webp", fetchOf("/file/broken.webp"), 500, textType, "Failed to decode WebP\n"},
  }) do
    table.insert(table_, row)
  end
end

-- Every thread starts at a row of its own, so all kinds are in flight at once.
local allThreads = {}
function setup(thread)
  allThreads[#allThreads + 1] = thread
  thread:set("first", #allThreads - 1)
end

-- Per thread (each wrk thread has a Lua state of its own).
answered, unexpected, converted, sample = 0, 0, 0, ""
-- Answers by status class, as HAProxy's counters and access log split them.
class2, class4, class5, classOther = 0, 0, 0, 0
local wire = {}
local position, last = 0, nil

function init(args)
  for i, row in ipairs(table_) do
    wire[i] = wrk.format("POST", "/process", {["Content-Type"] = "application/json"}, row[2])
  end
  position = first or 0
end

function request()
  position = position % #table_ + 1
  last = position
  return wire[position]
end

local function contentType(headers)
  for name, value in pairs(headers) do
    if string.lower(name) == "content-type" then return value end
  end
  return nil
end

local function countClass(status)
  if status >= 200 and status < 300 then
    class2 = class2 + 1
  elseif status >= 400 and status < 500 then
    class4 = class4 + 1
  elseif status >= 500 and status < 600 then
    class5 = class5 + 1
  else
    classOther = classOther + 1
  end
end

local function stopWhenAsked()
  local asked = io.open(stopFile, "r")
  if asked == nil then return end
  asked:close()
  local mark = assert(io.open(stopFile .. "." .. (first or 0), "w"))
  mark:close()
  wrk.thread:stop()
end

function response(status, headers, body)
  if last == nil then return end
  local row = table_[last]
  last = nil
  answered = answered + 1
  countClass(status)
  if status == row[3] and contentType(headers) == row[4] and body == row[5] then
    if row[4] == "image/png" then converted = converted + 1 end
  else
    unexpected = unexpected + 1
    if sample == "" then
      local start = string.gsub(string.sub(body or "", 1, 48), "[^%w%p ]", ".")
      sample = string.format("%s: %d '%s'", row[1], status, start)
    end
  end
  stopWhenAsked()
end

function done(summary, latency, requests)
  local sums = {answered = 0, unexpected = 0, converted = 0, class2 = 0, class4 = 0, class5 = 0,
                classOther = 0}
  local firstSample = ""
  for _, t in ipairs(allThreads) do
    for field, _ in pairs(sums) do sums[field] = sums[field] + t:get(field) end
    if firstSample == "" then firstSample = t:get("sample") end
  end
  local e = summary.errors
  local seconds = summary.duration / 1e6
  -- One line for the calling script to read, then a sample for people.
  io.write(string.format(
    "result answered=%d unexpected=%d socket_errors=%d converted=%d seconds=%.1f p99_ms=%.0f\n",
    sums.answered, sums.unexpected, e.connect + e.read + e.write + e.timeout, sums.converted,
    seconds, latency:percentile(99) / 1000))
  io.write(string.format("classes requests=%d 2xx=%d 4xx=%d 5xx=%d other=%d\n",
    summary.requests, sums.class2, sums.class4, sums.class5, sums.classOther))
  if firstSample ~= "" then io.write("first unexpected: " .. firstSample .. "\n") end
end
