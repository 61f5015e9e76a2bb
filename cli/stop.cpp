// Export jobs that Ctrl-C and SIGTERM stop cleanly.
#include <csignal>
#include <iostream>

#include "commands.h"

namespace {

std::atomic<bool>* g_stop = nullptr;       // the running job's flag
volatile std::sig_atomic_t g_signal = 0;  // the signal that stopped it

extern "C" void on_signal(int sig)
{
    g_signal = sig;
    if (g_stop) g_stop->store(true);
}

}  // namespace

int run_stoppable_job(const std::function<void(const common::StopFlag& stop)>& job)
{
    const common::StopFlag stop = common::make_stop_flag();
    g_stop = stop.get();
    g_signal = 0;
    struct sigaction action {}, old_int {}, old_term {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // The first signal asks the job to stop and puts the default back: a second one ends the
    // process at once. Interrupted system calls resume.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);

    bool stopped = false;
    const int status = run_job([&] {
        try {
            job(stop);
        } catch (const common::Cancelled&) {
            stopped = true;
            throw;
        } catch (const std::exception&) {
            stopped = g_signal != 0;  // a failure the stop caused is the stop
            if (!stopped) throw;
            throw common::Cancelled();
        }
    });

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_stop = nullptr;
    const int sig = g_signal;
    if (stopped && sig != 0) {
        // Ended by the signal, as shell tools are, so that a calling script stops too.
        std::cout.flush();
        std::cerr.flush();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    return status;
}
