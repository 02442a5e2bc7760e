-- node_report: a Lua module that agents load to summarise their node for the operators' dashboard.
local M = {}

function M.summary(facts)
  return string.format("%s (%s) up %d s, load %.2f", facts.hostname, facts.arch, facts.uptime_secs, facts.load1)
end

function M.is_hot(temps_c, limit_c)
  for _, t in ipairs(temps_c) do
    if t >= limit_c then return true end
  end
  return false
end

return M
