// SPDX-License-Identifier: Apache-2.0
// The performance suite's entry: a child role of the cross-process
// benchmark, or the benchmarks themselves on a fresh tmpfs platform root.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdlib>

#include "platform/pss_testkit.h"
#include "platform/testkit.h"
#include "suite.h"

int main(int argc, char **argv) {
    const int child = suite::xproc_child_main(argc, argv);
    if (child >= 0) return child;
    signal(SIGPIPE, SIG_IGN);
    // The in-process benchmarks measure the library, not a broker; the
    // cross-process children get PLATFORM_MTS=xproc in their environment.
    setenv("PLATFORM_MTS", "inproc", 0);
    suite::make_root();
    // SDB names of other VDCs read volatile:/dev/shm/<vdc>/<uri>.
    pf_set_srv_type(3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("platform_root", suite::root());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    suite::stop_redis_server();
    pf_pss_close_all();
    suite::remove_root();
    return 0;
}
