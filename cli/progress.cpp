// Progress output of the long commands: a redrawn bar on a terminal, plain lines elsewhere.
#include "progress.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int kBarCells = 20;

bool stdout_is_terminal()
{
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && !(term && std::string_view(term) == "dumb");
}

std::size_t terminal_width()
{
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// Line breaks and other control characters of a message would break the redrawn line.
std::string one_line(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// "m:ss", or "h:mm:ss" from one hour on.
std::string clock_text(double seconds)
{
    long s = seconds > 0 ? std::lround(seconds) : 0;
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// The redrawn line for a terminal `width` characters wide; `remaining_s` < 0 when unknown.
std::string progress_line(int done, int total, const std::string& message, double elapsed_s, double remaining_s,
                          std::size_t width)
{
    int filled = total > 0 ? int(std::clamp(double(done) / total, 0.0, 1.0) * kBarCells) : 0;
    std::string line = "[";
    for (int i = 0; i < kBarCells; ++i) line += i < filled ? "█" : "░";
    line += "] " + std::to_string(done) + "/" + std::to_string(total) + " · " + clock_text(elapsed_s) +
            " écoulé · reste " + (remaining_s < 0 ? std::string("?") : "~" + clock_text(remaining_s));
    if (!message.empty()) line += " · " + one_line(message);
    // One column left free: writing the last one makes some terminals wrap.
    const std::size_t room = width > 1 ? width - 1 : 1;
    return common::count_chars(line) > room ? common::cut_chars(line, room) : line;
}

}  // namespace

ProgressOutput::ProgressOutput() : ProgressOutput(stdout_is_terminal()) {}

ProgressOutput::ProgressOutput(bool terminal) : terminal_(terminal)
{
    if (terminal_) ticker_ = std::thread([this] { tick(); });
}

ProgressOutput::~ProgressOutput()
{
    finish();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

common::Reporter ProgressOutput::reporter()
{
    return {[this](const common::Report& r) { report(r); }};
}

void ProgressOutput::report(const common::Report& r)
{
    std::lock_guard lock(mutex_);
    if (!r.counted) {
        // A line of its own, outside the count: the bar, if any, is drawn again below it.
        if (!terminal_) {
            std::cout << r.text << std::endl;
            return;
        }
        std::cout << "\r\x1b[K" << r.text << "\n";
        drawn_ = false;
        if (first_report_) draw_locked();
        else std::cout << std::flush;
        return;
    }
    const int done = r.done, total = r.total;
    const std::string& message = r.text;
    trim_.after(done);
    if (!terminal_) {
        std::cout << "[" << done << "/" << total << "] " << message << std::endl;
        return;
    }
    if (!first_report_) first_report_ = std::chrono::steady_clock::now();
    done_ = done;
    total_ = total;
    if (r.kind == common::ReportKind::warning || r.kind == common::ReportKind::failure) {
        // Kept whole above the bar, where the user can still read it at the end.
        std::cout << "\r\x1b[K" << message << "\n";
        drawn_ = false;
    } else {
        message_ = message;
    }
    draw_locked();
}

void ProgressOutput::draw_locked()
{
    using seconds = std::chrono::duration<double>;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = seconds(now - start_).count();
    double remaining = -1;
    if (done_ >= total_) remaining = 0;
    else if (done_ > 0 && first_report_) remaining = seconds(now - *first_report_).count() / done_ * (total_ - done_);
    std::cout << "\r" << progress_line(done_, total_, message_, elapsed, remaining, terminal_width()) << "\x1b[K"
              << std::flush;
    drawn_ = true;
}

void ProgressOutput::finish()
{
    std::lock_guard lock(mutex_);
    if (drawn_) std::cout << "\n" << std::flush;
    drawn_ = false;
}

void ProgressOutput::tick()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::seconds(1));
        if (!stop_ && drawn_) draw_locked();
    }
}
