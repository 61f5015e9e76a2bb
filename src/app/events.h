// The events through which background threads reach the window, and the queue that carries
// them: every event is made on a background thread and consumed once by the drain.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/common.h"
#include "common/records.h"

namespace app {

using common::json;

// The faction events carry the key of the source they answer for, so that a reply for a
// source that is no longer selected can be dropped.
struct FactionsEvent {
    std::string source_key;
    std::vector<std::string> names;
    std::vector<int> counts = {};  // models of each faction, when cheap to know; else empty
};
struct FactionsErrorEvent {
    std::string source_key;
    std::string message;
};
struct ProgressEvent {
    int done = 0;
    int total = 0;
    std::string message;
};
// One faction of a Models job was written.
struct DoneEvent {
    std::string zip;
    int models = 0;
    bool mapped = false;
    std::vector<common::SkipRecord> skipped;
    int faction = 0;               // its place in the job's queue
    int incomplete = 0;            // converted models with child parts missing
};
struct DoneMsgEvent {
    std::string text;
    std::string path;
};
// A whole job failed (faction < 0), or one faction of a Models job's queue.
struct ErrorEvent {
    std::string message;
    int faction = -1;
};
// One line for the log alone (what a job says outside its count).
struct LogEvent {
    std::string line;
};
// The local catalogue was written: the forceorg source's factions are read again.
struct CatalogueEvent {
    std::string path;
    int factions = 0;
    int models = 0;
    std::vector<std::pair<std::string, int>> counts;
};
struct CancelledEvent {};  // the job stopped on request, leaving nothing behind
// The faction at this place of a Models job's queue begins.
struct FactionStartedEvent {
    int faction = 0;
};
// A Models job's queue has run to its end (each faction's outcome came before).
struct QueueEndEvent {};
// The maps of a ForceOrg mod were counted (-1: it could not be read).
struct MapsCountEvent {
    std::string mod_path;
    int maps = -1;
};

using Event = std::variant<FactionsEvent, FactionsErrorEvent, ProgressEvent, DoneEvent, DoneMsgEvent, ErrorEvent,
                           LogEvent, CatalogueEvent, CancelledEvent, FactionStartedEvent, QueueEndEvent, MapsCountEvent>;

// First in, first out; unbounded; many producers, one consumer. Posting never blocks.
class EventQueue {
public:
    void put(Event event);
    std::optional<Event> get_nowait();

private:
    std::mutex mutex_;
    std::deque<Event> events_;
};

}  // namespace app
