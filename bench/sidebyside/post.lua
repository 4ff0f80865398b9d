-- wrk script of the side-by-side benchmark: POSTs the payload file (PAYLOAD,
-- default payload.json in the working folder) as JSON; each thread stops after
-- MAX_REQ answers (default 1,000,000), so a run is bounded in count as well as
-- in time.
local f = assert(io.open(os.getenv("PAYLOAD") or "payload.json", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-GitHub-Event"] = "issues"
local cap = tonumber(os.getenv("MAX_REQ") or "1000000")
local answers = 0
function response(status, headers, body)
  answers = answers + 1
  if answers >= cap then wrk.thread:stop() end
end
