#include "ratio_reporter.h"

#include <cstdio>

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
        if (run.error_occurred || run.run_type != Run::RT_Iteration)
            continue;
        std::string name = run.benchmark_name();
        auto slash = name.rfind('/');
        if (slash == std::string::npos)
            continue;
        times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedRealTime();
    }
}

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    std::printf("\n%-40s %12s\n", "case", "kyt/baseline");
    for (const auto& [name, sides] : times_) {
        auto kyt = sides.find("kyt");
        auto base = sides.find("baseline");
        if (kyt != sides.end() && base != sides.end() && base->second > 0)
            std::printf("%-40s %12.2f\n", name.c_str(), kyt->second / base->second);
    }
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
