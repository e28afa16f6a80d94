-- wrk through a proxy to many sites: each request an HTTP/1.0 request line with an absolute URL,
-- one connection each, the targets (the arguments after "--") taken in turn, each thread from
-- its own place in the list.
local targets = {}
local next_target = 1

function init(args)
    for i, url in ipairs(args) do
        targets[i] = "GET " .. url .. " HTTP/1.0\r\n\r\n"
    end
    next_target = math.random(#targets)
end

function request()
    local text = targets[next_target]
    next_target = next_target % #targets + 1
    return text
end
