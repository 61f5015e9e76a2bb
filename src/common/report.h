// What a job says while it runs: one reporter, handed down from the job's entry point to every
// stage that speaks, and rendered by the program that started the job (the command line's
// progress output, the window's event queue). The library itself never prints.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace common {

enum class ReportKind {
    progress,  // the job moved on: done of total, and what it is doing now
    line,      // something worth a line of its own ("cache local : …", a summary)
    warning,   // something went wrong and the job goes on without it ("⚠ … non téléchargé")
    failure,   // one item of the job failed ("⚠ échec …"); the job goes on with the others
};

// One message. `counted`: said at a place of the job's count (done of total), which the
// renderer may show beside it; a message said outside the count has none. The text is the
// message whole, its "⚠" and its indent included.
struct Report {
    ReportKind kind = ReportKind::line;
    std::string text;
    bool counted = false;
    int done = 0;
    int total = 0;
};

// A sink for the reports of one job; an empty one drops them. Cheap to copy; callable from any
// thread the sink allows (the program's renderers allow any).
struct Reporter {
    std::function<void(const Report&)> sink;

    void send(const Report& r) const
    {
        if (sink) sink(r);
    }
    void progress(int done, int total, std::string text) const
    {
        send({ReportKind::progress, std::move(text), true, done, total});
    }
    void line(std::string text) const { send({ReportKind::line, std::move(text)}); }
    void warning(std::string text) const { send({ReportKind::warning, std::move(text)}); }
    void failure(std::string text) const { send({ReportKind::failure, std::move(text)}); }
    explicit operator bool() const { return bool(sink); }

    // The same reporter with every message not yet counted said at done of total: what the
    // stages below one item of a job say counts for that item.
    Reporter at(int done, int total) const
    {
        if (!sink) return {};
        return {[sink = sink, done, total](const Report& r) {
            if (r.counted) return sink(r);
            Report counted = r;
            counted.counted = true;
            counted.done = done;
            counted.total = total;
            sink(counted);
        }};
    }
    // The same reporter with `prefix` before the text of every message (an indent).
    Reporter indented(const std::string& prefix) const
    {
        if (!sink) return {};
        return {[sink = sink, prefix](const Report& r) {
            Report shifted = r;
            shifted.text = prefix + r.text;
            sink(shifted);
        }};
    }
};

}  // namespace common
