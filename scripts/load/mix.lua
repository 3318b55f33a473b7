-- A wrk script: a mix of request kinds against lumaro, each answer checked
-- against the one its request must get. Meant for one connection per wrk
-- thread (-t equal to -c), so that every answer belongs to the request this
-- thread sent last.
--   UPSTREAM=127.0.0.1:PORT wrk -t256 -c256 -d60s -s mix.lua http://127.0.0.1:8080

local upstream = os.getenv("UPSTREAM") or "127.0.0.1:1"

local function img(path)
  return '{"img":"http://' .. upstream .. path .. '"}'
end

-- name, request body, expected status, expected Content-Type, expected body
-- (nil: any, checked by length instead), expected body length.
local kinds = {
  {"relay", img("/relay/2048"), 200, "image/x-relay", string.rep("r", 2048)},
  {"relay", img("/relay/2048"), 200, "image/x-relay", string.rep("r", 2048)},
  {"relay", img("/relay/2048"), 200, "image/x-relay", string.rep("r", 2048)},
  {"convert-lossy", img("/file/small_lossy.webp"), 200, "image/png", nil},
  {"convert-lossless", img("/file/small_lossless.webp"), 200, "image/png", nil},
  {"malformed-json", '{"img":', 400, "text/plain; charset=utf-8", "Invalid request\n"},
  {"malformed-array", '[1,2]', 400, "text/plain; charset=utf-8", "Invalid request\n"},
  {"upstream-404", img("/status/404"), 400, "text/plain; charset=utf-8",
   "Image URL returned non-200\n"},
  {"upstream-reset", img("/reset-before-headers"), 400, "text/plain; charset=utf-8",
   "Failed to fetch image\n"},
  {"upstream-bad-gzip", img("/bad-gzip"), 500, "text/plain; charset=utf-8",
   "Failed to read image\n"},
  {"broken-webp", img("/file/broken.webp"), 500, "text/plain; charset=utf-8",
   "Failed to decode WebP\n"},
}

-- ONLY=prefix keeps the kinds whose name starts with it, for figures per kind.
local only = os.getenv("ONLY")
if only and only ~= "" then
  local kept = {}
  for _, k in ipairs(kinds) do
    if string.sub(k[1], 1, #only) == only then table.insert(kept, k) end
  end
  kinds = kept
end

local threads = {}
local nextId = 0

function setup(thread)
  thread:set("id", nextId)
  nextId = nextId + 1
  table.insert(threads, thread)
end

-- Per-thread state (each thread has its own Lua state).
sent = {}
good = {}
bad = {}
badSample = ""
local turn = 0
local pending = nil
local requests = {}

function init(args)
  for i, k in ipairs(kinds) do
    requests[i] = wrk.format("POST", "/process", {["Content-Type"] = "application/json"}, k[2])
  end
  -- Threads start at different points of the mix so every kind is in flight.
  turn = id or 0
end

function request()
  turn = turn + 1
  local index = (turn % #kinds) + 1
  pending = index
  local name = kinds[index][1]
  sent[name] = (sent[name] or 0) + 1
  return requests[index]
end

local function header(headers, name)
  for k, v in pairs(headers) do
    if string.lower(k) == string.lower(name) then return v end
  end
  return nil
end

local pngSignature = "\137PNG\r\n\26\n"

function response(status, headers, body)
  if pending == nil then return end
  local k = kinds[pending]
  local name = k[1]
  local ok = status == k[3] and header(headers, "Content-Type") == k[4]
  if ok and k[5] ~= nil then ok = body == k[5] end
  if ok and k[4] == "image/png" then ok = string.sub(body, 1, 8) == pngSignature end
  if ok then
    good[name] = (good[name] or 0) + 1
  else
    bad[name] = (bad[name] or 0) + 1
    if badSample == "" then
      badSample = name .. ": " .. status .. " " .. string.sub(body or "", 1, 60)
    end
  end
  pending = nil
end

function done(summary, latency, requests_)
  local totals = {sent = {}, good = {}, bad = {}}
  local sample = ""
  for _, t in ipairs(threads) do
    for _, field in ipairs({"sent", "good", "bad"}) do
      for name, n in pairs(t:get(field)) do
        totals[field][name] = (totals[field][name] or 0) + n
      end
    end
    if sample == "" then sample = t:get("badSample") end
  end
  local names = {}
  for name, _ in pairs(totals.sent) do table.insert(names, name) end
  table.sort(names)
  io.write("kind                 sent   expected  unexpected\n")
  local allGood, allBad = 0, 0
  for _, name in ipairs(names) do
    local g, b = totals.good[name] or 0, totals.bad[name] or 0
    allGood, allBad = allGood + g, allBad + b
    io.write(string.format("%-18s %8d %10d %11d\n", name, totals.sent[name], g, b))
  end
  io.write(string.format("answers expected %d, unexpected %d\n", allGood, allBad))
  if sample ~= "" then io.write("first unexpected: " .. sample .. "\n") end
  io.write(string.format("requests/s %.0f  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000))
  io.write(string.format("socket errors: connect %d read %d write %d timeout %d; status errors %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.timeout, summary.errors.status))
end
