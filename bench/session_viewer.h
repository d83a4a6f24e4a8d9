// The viewer end of the session benchmark, run as a child process of the benchmark binary: bench_main starts it
// instead of the benchmarks when the environment variable below holds its arguments
// ("<url> <password> <codec id> <workload> <sleep ms>"). Its reports go to the descriptor below (its logs to standard
// output); it ends when its standard input closes. The exit status: 0, 1 when the session could not start, 2 for
// malformed arguments.
#pragma once

constexpr const char* KYT_SESSION_BENCH_VIEWER_ENV = "KYT_SESSION_BENCH_VIEWER";
constexpr int KYT_SESSION_BENCH_REPORT_FD = 3;

int SessionBench_ViewerMain(const char* arguments);
