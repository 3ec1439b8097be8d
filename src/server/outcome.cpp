#include "server/outcome.hpp"

#include "common/log.hpp"

namespace glimra::server {

void countRefusal(Metrics& metrics, Metrics::Refusal cause, std::string_view why) {
  metrics.CountRefusal(cause);
  static ThrottledLog budget, room, connections, sources;
  switch (cause) {
    case Metrics::Refusal::kUploadBudget:
      return budget.Line("Busy: an upload was refused, the upload budget is spent");
    case Metrics::Refusal::kNoRoom:
      return room.Line("Busy: an upload was refused: " + std::string(why));
    case Metrics::Refusal::kConnectionLimit:
      return connections.Line("Busy: a connection was refused, " + std::string(why));
    case Metrics::Refusal::kAddressLimit:
      return sources.Line("Busy: " + std::string(why));
    case Metrics::Refusal::kTooLarge:
    case Metrics::Refusal::kMalformed:
      return;  // The client's fault, not the daemon's trouble: counted only.
  }
}

void countOutcome(Metrics& metrics, const Counted& counted) {
  if (counted.Upload) metrics.CountUpload(*counted.Upload, counted.Bytes);
  if (counted.Take) metrics.CountTake(*counted.Take, counted.Bytes);
  if (counted.Refused) countRefusal(metrics, *counted.Refused, counted.Why);
}

}  // namespace glimra::server
