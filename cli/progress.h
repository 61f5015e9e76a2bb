// What a long job reports, on standard output, for any command's job.
// On a terminal: one line redrawn in place (bar, done/total, elapsed and remaining time, the
// current message); warnings, failures and the messages said outside the count stay above it
// as lines of their own. Otherwise: one line "[done/total] message" per counted report, the
// message alone for the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/common.h"

class ProgressOutput {
public:
    // `terminal`: redraw one line; by default when standard output is a terminal (TERM not "dumb").
    ProgressOutput();
    explicit ProgressOutput(bool terminal);
    ~ProgressOutput();
    ProgressOutput(const ProgressOutput&) = delete;
    ProgressOutput& operator=(const ProgressOutput&) = delete;

    // The job's reporter; valid while this object lives. Safe to call from any thread.
    common::Reporter reporter();
    // Ends the redrawn line so that what follows starts on a line of its own. Called by the
    // destructor too; later reports draw a new line.
    void finish();

private:
    void report(const common::Report& r);
    void draw_locked();  // with mutex_ held
    void tick();

    bool terminal_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> first_report_;  // the remaining time counts from here
    common::MemoryTrim trim_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool drawn_ = false, stop_ = false;
    int done_ = 0, total_ = 0;
    std::string message_;
    std::thread ticker_;  // redraws each second so the elapsed time moves during a long download
};
