// Benchmarks come in pairs named "<case>/kyt" and "<case>/baseline"; after the
// usual table the reporter prints, for each case, the time of ours divided by
// the time of the baseline (1.0 means as fast).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::map<std::string, std::map<std::string, double>> times_; // case -> side -> ns per iteration
};
