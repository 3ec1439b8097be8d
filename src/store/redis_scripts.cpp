// The Lua scripts of the Redis store. Every key a script names shares the item's hash tag, so
// that in a Cluster the script runs on the node of the item's slot.
#include "store/redis_scripts.hpp"

#include <string>

namespace glimra::store {
namespace {

// How `proof` compares with `verifier`, in a time that depends on the verifier's length only,
// never on where they first differ: every byte of both halves of the verifier is looked at. Gives
// 0 when they are equal; 1 when they have the same length and equal first halves, but second
// halves that differ; 2 otherwise. Put ahead of the scripts that compare a take's or a delete's
// token.
constexpr std::string_view kCompareFunction = R"(
local function compare(verifier, proof)
  local half = math.floor(#verifier / 2)
  local first, second = 0, 0
  for i = 1, #verifier do
    local difference = bit.bxor(string.byte(verifier, i), string.byte(proof, i) or 0)
    if i <= half then
      first = bit.bor(first, difference)
    else
      second = bit.bor(second, difference)
    end
  end
  if #proof ~= #verifier or first ~= 0 then return 2 end
  if second ~= 0 then return 1 end
  return 0
end)";

// Moves an upload under its id together with its verifier, unless the id is taken or the
// upload's key no longer holds every byte appended to it (it expired, was evicted or deleted, or
// Redis restarted without its data, and a later APPEND began it afresh). An upload of no bytes
// that never made its key becomes an empty item. The item and its verifier key get the same
// moment of expiry, read once from Redis's clock, so that neither outlives the other by even a
// millisecond: the retention from now, or the sender's expiry when that is sooner (a moment
// already past removes both at once). TIME ahead of writes needs Redis 5 or later, which
// replicates a script by its effects.
// KEYS: the upload's key, the item's key, the item's verifier key. ARGV: the retention in
// milliseconds, the sender's expiry in milliseconds since the Unix epoch or "" for none, the
// number of bytes appended, the verifier or "" for none. Gives 1; 0 when the id is taken; -1 when
// the upload's key has another length.
constexpr std::string_view kCommitScript = R"(
local appended = tonumber(ARGV[3])
if appended == 0 and redis.call('EXISTS', KEYS[1]) == 0 then
  if redis.call('SETNX', KEYS[2], '') == 0 then return 0 end
else
  if redis.call('STRLEN', KEYS[1]) ~= appended then return -1 end
  if redis.call('RENAMENX', KEYS[1], KEYS[2]) == 0 then return 0 end
end
local clock = redis.call('TIME')
local at = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000) + tonumber(ARGV[1])
if ARGV[2] ~= '' then at = math.min(at, tonumber(ARGV[2])) end
at = string.format('%d', at)
if ARGV[4] == '' then
  redis.call('DEL', KEYS[3])
else
  redis.call('SET', KEYS[3], ARGV[4])
  redis.call('PEXPIREAT', KEYS[3], at)
end
redis.call('PEXPIREAT', KEYS[2], at)
return 1)";

// Takes an item, when the token proves the right to it. KEYS: the item's key, the take's private
// key, the item's verifier key. ARGV: the piece size, the expiry of the private key in
// milliseconds, the proof ("" when the taker presented no token). Gives nil when there is no
// item; -1 when the item has a verifier that the proof does not match, and -2 when only the first
// halves of the two match, leaving it untouched either way; otherwise the item's size and its first piece, which is the whole item (deleted already) when
// it fits in one piece. The verifier key goes with the item.
constexpr std::string_view kTakeScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return false end
local verifier = redis.call('GET', KEYS[3])
if verifier then
  local match = compare(verifier, ARGV[3])
  if match == 2 then return -1 end
  if match == 1 then return -2 end
  redis.call('DEL', KEYS[3])
end
local size = redis.call('STRLEN', KEYS[1])
local piece = tonumber(ARGV[1])
if size <= piece then
  local bytes = redis.call('GET', KEYS[1])
  redis.call('DEL', KEYS[1])
  return {size, bytes}
end
redis.call('RENAME', KEYS[1], KEYS[2])
redis.call('PEXPIRE', KEYS[2], ARGV[2])
return {size, redis.call('GETRANGE', KEYS[2], 0, piece - 1)})";

// Deletes an item for its sender. KEYS: the item's key, the item's verifier key. ARGV: the proof.
// Gives 1 when both keys were deleted; 0 when there is no item; -1 when the item has no verifier,
// -2 when the proof does not match it and -3 when only the first halves of the two match, leaving
// the item untouched each way.
constexpr std::string_view kDeleteScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local verifier = redis.call('GET', KEYS[2])
if not verifier then return -1 end
local match = compare(verifier, ARGV[1])
if match == 2 then return -2 end
if match == 1 then return -3 end
redis.call('DEL', KEYS[1], KEYS[2])
return 1)";

// A script that compares tokens, with the comparison ahead of it.
std::string withCompare(std::string_view script) {
  std::string whole(kCompareFunction);
  whole.append(script);
  return whole;
}

}  // namespace

std::string_view CommitScript() { return kCommitScript; }

std::string_view TakeScript() {
  static const std::string script = withCompare(kTakeScript);
  return script;
}

std::string_view DeleteScript() {
  static const std::string script = withCompare(kDeleteScript);
  return script;
}

}  // namespace glimra::store
