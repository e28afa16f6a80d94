-- wrk through a proxy: every request names its target as an absolute URL in an HTTP/1.0 request
-- line, so that each is one connection of its own (the proxy and the origin close it after the
-- reply, and wrk connects again). The target is the argument after "--":
--   wrk -c 10 -d 5s -s bench/absolute_url.lua http://127.0.0.1:PROXY/ -- http://127.0.0.1:ORIGIN/1k
local request_text

function init(args)
    request_text = "GET " .. args[1] .. " HTTP/1.0\r\n\r\n"
end

function request()
    return request_text
end
