-- POSTs the same 64 KiB PNG as a multipart form with the field "file" on every request.
local boundary = "depotbenchboundary7f3a"
local function png(size)
  local header = "\137PNG\r\n\26\n"
  local parts = { header }
  local filler = string.rep("0123456789abcdef", 256) -- 4 KiB
  local left = size - #header
  while left > 0 do
    local piece = filler:sub(1, math.min(left, #filler))
    parts[#parts + 1] = piece
    left = left - #piece
  end
  return table.concat(parts)
end
local body = "--" .. boundary .. "\r\n" ..
  'Content-Disposition: form-data; name="file"; filename="photo.png"\r\n' ..
  "Content-Type: image/png\r\n\r\n" .. png(65536) .. "\r\n--" .. boundary .. "--\r\n"
wrk.method = "POST"
wrk.path = os.getenv("UPLOAD_PATH") or "/upload_img"
wrk.body = body
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
